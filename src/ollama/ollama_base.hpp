// Where the commands find the local Ollama server, and the percentage rule
// that the pull and the installer share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velloran {

// Plain HTTP to the local machine on Ollama's port, without a trailing "/".
// The headless driver's `--endpoint ollama=URL` replaces it.
inline constexpr std::string_view kDefaultOllamaBase = "http://localhost:11434";
inline constexpr std::string_view kOllamaEndpointName = "ollama";

// The page's base address, used unchanged, or the default when it gave none.
std::string ollama_base_url(const std::optional<std::string>& base_url);

// part / whole × 100 in double precision, in that order, kept within 0 to
// 4,294,967,295 and cut toward zero. `whole` must not be 0.
std::uint32_t progress_percent(std::uint64_t part, std::uint64_t whole);

}  // namespace velloran
