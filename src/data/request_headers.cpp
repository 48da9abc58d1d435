#include "data/request_headers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/unicode.hpp"

namespace velloran {
namespace {

constexpr std::string_view kAuthorization = "authorization";

bool is_token_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_visible_ascii_or_tab(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b == '\t' || (b >= 0x20 && b <= 0x7E);
}

}  // namespace

bool is_http_token(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_token_char); }

bool is_valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b <= 0x08) || (b >= 0x0A && b <= 0x1F) || b == 0x7F;
  });
}

std::expected<void, CommandError> set_auth_header(RequestHeaders& headers, std::string_view name, std::string value) {
  if (!is_http_token(name)) return std::unexpected(config_error(fmt::format("Invalid header name '{}'.", name)));
  if (!is_valid_header_value(value)) {
    return std::unexpected(config_error(fmt::format("Invalid value for header '{}'.", name)));
  }
  headers.insert_or_assign(to_lower_ascii(name), std::move(value));
  return {};
}

std::expected<RequestHeaders, CommandError> build_request_headers(const TextMap& headers) {
  RequestHeaders out;
  for (const auto& [raw_name, value] : headers) {
    const std::string_view name = trim_white_space(raw_name);
    if (name.empty() || to_lower_ascii(name) == kAuthorization) continue;
    if (auto set = set_auth_header(out, name, value); !set) return std::unexpected(std::move(set.error()));
  }
  return out;
}

TextMap collect_response_headers(HeaderFields fields) {
  TextMap out;
  for (const auto& [name, value] : fields) {
    if (!std::ranges::all_of(value, is_visible_ascii_or_tab)) continue;
    auto [it, inserted] = out.try_emplace(to_lower_ascii(name), value);
    if (!inserted) {
      it->second += ", ";
      it->second += value;
    }
  }
  return out;
}

}  // namespace velloran
