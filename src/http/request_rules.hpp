// The rules for URLs, methods and header fields that the request commands
// share, and that the client applies again before anything is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velloran::http {

// RFC 9110 field names and methods: one or more token characters.
bool is_token(std::string_view text);
// A field value: no byte 0x00-0x08, 0x0A-0x1F or 0x7F (tab and bytes of 0x80
// and above are allowed).
bool is_valid_header_value(std::string_view value);
// A value that a reply can carry as text: tab and visible ASCII only.
bool is_visible_ascii(std::string_view value);

// An "http://" or "https://" prefix (byte for byte), and a method that is one
// token once fully upper-cased (standard and extension methods alike).
bool has_http_scheme(std::string_view url);
std::optional<std::string> upper_case_method(std::string_view method);
std::string unsupported_url(std::string_view url);        // "Unsupported URL '{}'."
std::string unsupported_method(std::string_view method);  // "Unsupported HTTP method '{}'."

}  // namespace velloran::http
