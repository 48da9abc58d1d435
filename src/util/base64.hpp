// Standard base64 (RFC 4648 section 4): "+" and "/", "=" padding, no line
// breaks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velloran {

std::string encode_base64(std::string_view bytes);

// Strict decoding: the standard alphabet with padding to a multiple of four.
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace velloran
