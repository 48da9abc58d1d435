/*
 * Reads SQL connection details from the request's settings map and from the connection's secrets.
 * sql_setting trims each setting and treats a blank one as missing, while first_connection_secret
 * takes secrets unchanged, in order of name priority. The readers built on these,
 * connection_setting, connection_string_secret and read_discrete_connection, refuse any text
 * holding a NUL byte with a config error. That error names the field but never quotes its text.
 * read_discrete_connection reads the fields in a fixed order, so the first failing field is the
 * one reported.
 */
#include "sql/settings.hpp"

#include <fmt/format.h>

#include "util/c_string.hpp"
#include "util/quoted_value.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

constexpr std::string_view kNoHost =
    "This SQL connection declares no host. Set the connection's host, or store a dsn secret.";
constexpr std::string_view kNoSqliteFile =
    "This SQLite connection declares no database file. Set the connection's file path.";

std::string bad_port(std::string_view text) {
  return fmt::format("This SQL connection declares the port \"{}\", which is not a port number.", quoted_value(text));
}

// The text itself is never quoted: it may be a secret.
std::string holds_nul(std::string_view role) {
  return fmt::format("This SQL connection's {} contains a NUL byte, which would cut it short.", role);
}

// A missing text passes; only a present one is scanned.
std::expected<void, CommandError> refuse_nul(const std::optional<std::string>& text, std::string_view role) {
  if (text && has_nul(*text)) return std::unexpected(config_error(holds_nul(role)));
  return {};
}

}  // namespace

// A setting made only of white space counts as missing, so callers never receive an empty string.
std::optional<std::string> sql_setting(const SqlSettings& settings, std::string_view key) {
  auto it = settings.find(std::string(key));
  if (it == settings.end()) return std::nullopt;
  const std::string_view trimmed = trim_white_space(it->second);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Earlier names win. An empty stored value is skipped as if it were absent, and values are not
// trimmed.
std::optional<std::string> first_connection_secret(const ConnectionSecrets& secrets,
                                                   std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto it = secrets.find(std::string(name));
    if (it != secrets.end() && !it->second.empty()) return it->second;
  }
  return std::nullopt;
}

// Secrets outrank settings, so a stored user overrides a configured one.
std::optional<std::string> connection_user(const SqlSettings& settings, const ConnectionSecrets& secrets) {
  if (auto user = first_connection_secret(secrets, {"user", "username"})) return user;
  if (auto user = sql_setting(settings, "user")) return user;
  return sql_setting(settings, "username");
}

// A missing or blank setting gives the default. One leading '+' is allowed, then only ASCII
// digits, and the bound is checked after each digit so the uint32 never overflows. "+5433" gives
// 5433, while "65536", "-1", "+" and "54 32" all fail.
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

// The first of file, path and database that is set wins.
std::expected<std::string, CommandError> sqlite_database_file(const SqlSettings& settings) {
  for (std::string_view key : {"file", "path", "database"}) {
    if (auto file = sql_setting(settings, key)) return *file;
  }
  return std::unexpected(config_error_text(kNoSqliteFile));
}

std::expected<std::optional<std::string>, CommandError> connection_string_secret(const ConnectionSecrets& secrets,
                                                                                 std::string_view refusal) {
  // A connection string is taken whole. Its NUL error uses the engine's own message rather than
  // naming a field.
  auto text = first_connection_secret(secrets, {"dsn", "connectionString", "url"});
  if (text && has_nul(*text)) return std::unexpected(config_error_text(refusal));
  return text;
}

std::expected<std::optional<std::string>, CommandError> connection_setting(const SqlSettings& settings,
                                                                           std::string_view key,
                                                                           std::string_view role) {
  auto text = sql_setting(settings, key);
  if (auto checked = refuse_nul(text, role); !checked) return std::unexpected(std::move(checked.error()));
  return text;
}

std::expected<DiscreteConnection, CommandError> read_discrete_connection(const SqlSettings& settings,
                                                                         const ConnectionSecrets& secrets,
                                                                         std::uint16_t default_port) {
  // Only the host is required; database, user and password stay empty when not given.
  DiscreteConnection out;
  auto host = connection_setting(settings, "host", "host");
  if (!host) return std::unexpected(std::move(host.error()));
  if (!*host) return std::unexpected(config_error_text(kNoHost));
  out.host = std::move(**host);
  // The port text is checked for NUL before it is parsed. Such a port therefore gets the NUL
  // message, which does not quote the text, rather than bad_port, which would.
  if (auto checked = refuse_nul(sql_setting(settings, "port"), "port"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto port = connection_port(settings, default_port);
  if (!port) return std::unexpected(std::move(port.error()));
  out.port = *port;
  auto database = connection_setting(settings, "database", "database");
  if (!database) return std::unexpected(std::move(database.error()));
  out.database = std::move(*database);
  out.user = connection_user(settings, secrets);
  if (auto checked = refuse_nul(out.user, "user"); !checked) return std::unexpected(std::move(checked.error()));
  // The password is read only from secrets, never from settings.
  out.password = first_connection_secret(secrets, {"password", "pass"});
  if (auto checked = refuse_nul(out.password, "password"); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // ASCII lower-casing makes "Require" and "require" give the same text.
  if (auto mode = sql_setting(settings, "sslMode")) out.ssl_mode = to_lower_ascii(*mode);
  return out;
}

}  // namespace velloran
