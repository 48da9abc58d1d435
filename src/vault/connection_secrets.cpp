/*
 * Checks a connection id and reads a command's named secrets of that connection from the vault
 * into a map, stopping at the first failure, then turns the values into a list for hiding them
 * from output. resolve_connection_secrets does the work; read_connection_secrets passes an absent
 * id as empty, which is refused unless the list is empty. Errors quote caller values cut short by
 * quoted_value.
 */
#include "vault/connection_secrets.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "commands/redaction.hpp"
#include "util/quoted_value.hpp"
#include "util/unicode.hpp"
#include "vault/secret_commands.hpp"

namespace velloran {
namespace {

constexpr std::string_view kConnectionIdPrefix = "conn-";
// Length allowed after the prefix, 1 to 64 characters: "conn-a" passes, "conn-" alone does not.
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

std::expected<ConnectionSecrets, CommandError> resolve_connection_secrets(std::string_view connection_id,
                                                                          std::span<const std::string> secret_names) {
  ConnectionSecrets secrets;
  // Returns before the id is checked, so an empty list needs no id; a list of only blank names
  // still has its id checked.
  if (secret_names.empty()) return secrets;
  if (!is_valid_connection_id(connection_id)) {
    return std::unexpected(
        config_error(fmt::format("Invalid connection id \"{}\": expected conn- followed by 1 to 64 of A-Z a-z 0-9 _ -.",
                                 quoted_value(connection_id))));
  }
  for (const std::string& raw_name : secret_names) {
    const std::string_view name = trim_white_space(raw_name);
    if (name.empty()) continue;
    auto value = read_connection_secret(connection_id, name);
    // A read error carries the vault's own text; a read that finds nothing becomes the
    // missing-secret error.
    if (!value) return std::unexpected(config_error(std::move(value.error())));
    if (!*value) return std::unexpected(missing_secret_error(connection_id, name));
    // A name listed twice, or equal to another once trimmed, is read again and its later value
    // kept.
    secrets.insert_or_assign(std::string(name), std::move(**value));
  }
  return secrets;
}

std::expected<ConnectionSecrets, CommandError> read_connection_secrets(const std::optional<std::string>& connection_id,
                                                                       const std::vector<std::string>& secret_names) {
  return resolve_connection_secrets(connection_id.value_or(""), secret_names);
}

bool names_a_secret(const std::vector<std::string>& secret_names) {
  return std::ranges::any_of(secret_names, [](const std::string& name) { return !trim_white_space(name).empty(); });
}

CommandError missing_secret_error(std::string_view connection_id, std::string_view name) {
  return config_error(fmt::format("Connection \"{}\" is missing the secret \"{}\".", quoted_value(connection_id),
                                  quoted_value(name)));
}

std::vector<std::string> redaction_list(const ConnectionSecrets& secrets, std::optional<std::string> extra) {
  std::vector<std::string> out;
  // One slot for each secret, plus one for `extra`.
  out.reserve(secrets.size() + 1);
  for (const auto& [name, value] : secrets) out.push_back(value);
  if (extra) out.push_back(std::move(*extra));
  longest_first(out);
  return out;
}

}  // namespace velloran
