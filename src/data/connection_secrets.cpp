/*
 * Validates connection ids, words the error for a secret a connection lacks, and gathers the
 * secret values that a data command must hide in its output.
 */
#include "data/connection_secrets.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace velloran {
namespace {

constexpr std::string_view kConnectionIdPrefix = "conn-";
constexpr std::size_t kMaxConnectionIdTail = 64;

bool is_connection_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

bool is_valid_connection_id(std::string_view id) {
  if (!id.starts_with(kConnectionIdPrefix)) return false;
  const std::string_view tail = id.substr(kConnectionIdPrefix.size());
  return !tail.empty() && tail.size() <= kMaxConnectionIdTail && std::ranges::all_of(tail, is_connection_id_char);
}

CommandError missing_secret_error(std::string_view connection_id, std::string_view name) {
  return config_error(fmt::format("Connection \"{}\" is missing the secret \"{}\".", connection_id, name));
}

std::vector<std::string> redaction_list(const ConnectionSecrets& secrets, std::optional<std::string> extra) {
  std::vector<std::string> out;
  out.reserve(secrets.size() + 1);
  for (const auto& [name, value] : secrets) out.push_back(value);
  if (extra) out.push_back(std::move(*extra));
  // Longest first, so a secret that contains a shorter one is replaced whole before the shorter
  // one can split it; the stable sort keeps list order among equal lengths.
  std::ranges::stable_sort(out, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

}  // namespace velloran
