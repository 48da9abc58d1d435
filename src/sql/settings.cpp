#include "sql/settings.hpp"

#include <fmt/format.h>

#include "util/unicode.hpp"

namespace velloran {
namespace {

constexpr std::string_view kNoHost =
    "This SQL connection declares no host. Set the connection's host, or store a dsn secret.";
constexpr std::string_view kNoSqliteFile =
    "This SQLite connection declares no database file. Set the connection's file path.";

std::string bad_port(std::string_view text) {
  return fmt::format("This SQL connection declares the port \"{}\", which is not a port number.", text);
}

}  // namespace

std::optional<std::string> sql_setting(const SqlSettings& settings, std::string_view key) {
  auto it = settings.find(std::string(key));
  if (it == settings.end()) return std::nullopt;
  const std::string_view trimmed = trim_white_space(it->second);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> first_connection_secret(const ConnectionSecrets& secrets,
                                                   std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto it = secrets.find(std::string(name));
    if (it != secrets.end() && !it->second.empty()) return it->second;
  }
  return std::nullopt;
}

std::optional<std::string> connection_user(const SqlSettings& settings, const ConnectionSecrets& secrets) {
  if (auto user = first_connection_secret(secrets, {"user", "username"})) return user;
  if (auto user = sql_setting(settings, "user")) return user;
  return sql_setting(settings, "username");
}

std::expected<std::uint16_t, CommandError> connection_port(const SqlSettings& settings, std::uint16_t default_port) {
  const std::optional<std::string> text = sql_setting(settings, "port");
  if (!text) return default_port;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected(config_error(bad_port(*text)));
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(config_error(bad_port(*text)));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::unexpected(config_error(bad_port(*text)));
  }
  return static_cast<std::uint16_t>(value);
}

std::expected<std::string, CommandError> sqlite_database_file(const SqlSettings& settings) {
  for (std::string_view key : {"file", "path", "database"}) {
    if (auto file = sql_setting(settings, key)) return *file;
  }
  return std::unexpected(config_error_text(kNoSqliteFile));
}

std::optional<std::string> connection_string_secret(const ConnectionSecrets& secrets) {
  return first_connection_secret(secrets, {"dsn", "connectionString", "url"});
}

std::expected<DiscreteConnection, CommandError> read_discrete_connection(const SqlSettings& settings,
                                                                         const ConnectionSecrets& secrets,
                                                                         std::uint16_t default_port) {
  DiscreteConnection out;
  auto host = sql_setting(settings, "host");
  if (!host) return std::unexpected(config_error_text(kNoHost));
  out.host = std::move(*host);
  auto port = connection_port(settings, default_port);
  if (!port) return std::unexpected(std::move(port.error()));
  out.port = *port;
  out.database = sql_setting(settings, "database");
  out.user = connection_user(settings, secrets);
  out.password = first_connection_secret(secrets, {"password", "pass"});
  if (auto mode = sql_setting(settings, "sslMode")) out.ssl_mode = to_lower_ascii(*mode);
  return out;
}

}  // namespace velloran
