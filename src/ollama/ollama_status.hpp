// `ollama_status`: whether an Ollama server answers at a base address, the
// version it reports and the models it holds. It never fails: every problem
// on the way reads as a server that is not running, or as an empty model list.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace velloran {

struct OllamaStatus {
  bool running = false;
  std::optional<std::string> version;  // left out of the reply when absent
  std::vector<std::string> models;     // in the server's order
};

OrderedJson to_reply(const OllamaStatus& status);

struct StatusBounds {
  // One request, from connecting to the end of its body: a server that
  // accepts and never answers reads as not running once it has passed.
  std::chrono::milliseconds request_time{10'000};
  std::uint64_t version_bytes = 64 * 1024;
  std::uint64_t tags_bytes = 16 * 1024 * 1024;
};

OllamaStatus ollama_status(const std::optional<std::string>& base_url);

// The same with other bounds (tests shorten the wait).
OllamaStatus check_ollama_status(const std::string& base, const StatusBounds& bounds);

// The reported version of a /api/version body, or none when it does not parse.
std::optional<std::string> parse_version_body(std::string_view body);
// The model names of a /api/tags body, or none when it does not parse.
std::optional<std::vector<std::string>> parse_tags_body(std::string_view body);

}  // namespace velloran
