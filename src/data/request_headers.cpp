/*
 * Checks header names and values, stores them under lower-case keys, and converts between that map
 * and the client's header list. Page headers and authentication both go through set_auth_header,
 * so an authentication header set after build_request_headers replaces a page header of the same
 * name.
 */
#include "data/request_headers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/quoted_value.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

constexpr std::string_view kAuthorization = "authorization";

}  // namespace

std::expected<void, CommandError> set_auth_header(RequestHeaders& headers, std::string_view name, std::string value) {
  if (!http::is_token(name))
    return std::unexpected(config_error(fmt::format("Invalid header name '{}'.", quoted_value(name))));
  if (!http::is_valid_header_value(value)) {
    return std::unexpected(config_error(fmt::format("Invalid value for header '{}'.", quoted_value(name))));
  }
  // Lower-casing makes "X-Key" and "x-key" one entry, and the later value wins.
  headers.insert_or_assign(to_lower_ascii(name), std::move(value));
  return {};
}

std::expected<RequestHeaders, CommandError> build_request_headers(const TextMap& headers) {
  RequestHeaders out;
  for (const auto& [raw_name, value] : headers) {
    const std::string_view name = trim_white_space(raw_name);
    // The comparison is made after lower-casing, so Authorization is dropped in any spelling.
    if (name.empty() || to_lower_ascii(name) == kAuthorization) continue;
    if (auto set = set_auth_header(out, name, value); !set) return std::unexpected(std::move(set.error()));
  }
  return out;
}

TextMap collect_response_headers(const http::Headers& fields) {
  TextMap out;
  for (const http::Header& field : fields) {
    if (!http::is_visible_ascii(field.value)) continue;
    // Lower-casing first joins differently cased repeats: values "a" then "b" become "a, b".
    auto [it, inserted] = out.try_emplace(to_lower_ascii(field.name), field.value);
    if (!inserted) {
      it->second += ", ";
      it->second += field.value;
    }
  }
  return out;
}

http::Headers to_http_headers(RequestHeaders headers, const std::optional<std::string>& secret_header) {
  http::Headers out;
  out.reserve(headers.size());
  // Only the entry whose name equals the secret header is marked. Because the map is ordered,
  // headers go out sorted by name.
  for (auto& [name, value] : headers) out.push_back(http::Header{name, std::move(value), name == secret_header});
  return out;
}

}  // namespace velloran
