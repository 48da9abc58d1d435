/*
 * Byte-wise checks of RFC 9110 tokens and field values, plus the scheme test, method upper-casing
 * and error texts built on them; no check decodes characters.
 */
#include "http/request_rules.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/quoted_value.hpp"
#include "util/unicode.hpp"

namespace velloran::http {
namespace {

bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // The punctuation allowed in a token; any byte of 0x80 or above fails, so a token is plain
  // ASCII.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool is_token(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // Only control bytes are refused; bytes 0x80 and above pass, unlike in `is_visible_ascii`.
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

bool is_visible_ascii(std::string_view value) {
  return std::ranges::all_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

bool has_http_scheme(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

std::optional<std::string> upper_case_method(std::string_view method) {
  std::string upper = to_upper_full(method);
  // Checked after upper-casing, so "get" passes as "GET", and a result that holds a non-token byte
  // is refused.
  if (!is_token(upper)) return std::nullopt;
  return upper;
}

std::string unsupported_url(std::string_view url) { return fmt::format("Unsupported URL '{}'.", quoted_value(url)); }
std::string unsupported_method(std::string_view method) {
  return fmt::format("Unsupported HTTP method '{}'.", quoted_value(method));
}

}  // namespace velloran::http
