/*
 * Implements the vault commands the page calls and the two services other code uses; every error
 * is text in the unexpected. Secret commands take only keys with one of the scheme's prefixes.
 * Provider commands take only exact provider ids. Both then reach read_secret, write_secret or
 * delete_secret, so the two key families never cross. The has_ commands answer only whether a
 * value exists.
 */
#include "vault/secret_commands.hpp"

#include <fmt/format.h>

#include "util/quoted_value.hpp"
#include "util/unicode.hpp"
#include "vault/secret_key_scheme.hpp"
#include "vault/secret_store.hpp"

namespace velloran {
namespace {

std::expected<void, std::string> check_secret_key(std::string_view key) {
  if (!SecretKeyScheme::is_secret_key(key)) return std::unexpected(secret_key_prefix_message());
  return {};
}

// An empty optional from read_secret means nothing is stored and gives false; a read error passes
// on as its text.
std::expected<bool, std::string> holds_value(std::string_view key) {
  auto value = read_secret(key);
  if (!value) return std::unexpected(std::move(value.error()));
  return value->has_value();
}

// A value blank after trimming removes what the key held.
std::expected<Unit, std::string> store_trimmed(std::string_view key, std::string_view value) {
  // Example: " sk-1 " is written as "sk-1", while "   " deletes the key's value.
  const std::string_view trimmed = trim_white_space(value);
  auto done = trimmed.empty() ? delete_secret(key) : write_secret(key, trimmed);
  if (!done) return std::unexpected(std::move(done.error()));
  return unit;
}

}  // namespace

std::string secret_key_prefix_message() {
  const auto& p = SecretKeyScheme::prefixes;
  // Quotes the first three prefixes in the order they are tested, so the message follows the
  // prefixes array.
  return fmt::format("Secret key must start with '{}', '{}' or '{}'.", p[0], p[1], p[2]);
}

std::string unknown_provider_message(std::string_view provider) {
  return fmt::format("Unknown provider '{}'.", quoted_value(provider));
}

std::expected<void, std::string> check_provider(std::string_view provider) {
  if (!SecretKeyScheme::is_provider(provider)) return std::unexpected(unknown_provider_message(provider));
  return {};
}

std::expected<std::optional<std::string>, std::string> read_connection_secret(std::string_view connection_id,
                                                                              std::string_view secret_name) {
  // The key always starts with "conn:", so it lands in the secret family whatever the two
  // arguments hold.
  return read_secret(SecretKeyScheme::connection(connection_id, secret_name));
}

std::expected<bool, std::string> has_secret(const std::string& key) {
  if (auto ok = check_secret_key(key); !ok) return std::unexpected(std::move(ok.error()));
  return holds_value(key);
}

std::expected<Unit, std::string> set_secret(const std::string& key, const std::string& value) {
  if (auto ok = check_secret_key(key); !ok) return std::unexpected(std::move(ok.error()));
  return store_trimmed(key, value);
}

std::expected<bool, std::string> has_provider_key(const std::string& provider) {
  if (auto ok = check_provider(provider); !ok) return std::unexpected(std::move(ok.error()));
  // The provider id itself is the key under which its API key is kept.
  return holds_value(provider);
}

std::expected<Unit, std::string> set_provider_key(const std::string& provider, const std::string& key) {
  if (auto ok = check_provider(provider); !ok) return std::unexpected(std::move(ok.error()));
  return store_trimmed(provider, key);
}

std::expected<std::optional<std::string>, std::string> corvek_auth_token() {
  // Reads the fixed device-token key directly, without the prefix check that has_secret applies.
  return read_secret(SecretKeyScheme::device_token);
}

}  // namespace velloran
