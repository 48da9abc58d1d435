/*
 * Compares header names after lowering both sides to ASCII, so "content-type" matches
 * "Content-Type".
 */
#include "http/header.hpp"

#include <algorithm>

#include "util/unicode.hpp"

namespace velloran::http {

bool is_named(const Header& header, std::string_view name) {
  return to_lower_ascii(header.name) == to_lower_ascii(name);
}

// False for an empty list.
bool has_header(const Headers& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const Header& h) { return is_named(h, name); });
}

}  // namespace velloran::http
