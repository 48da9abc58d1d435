// How a SQL connection is described: the non-secret settings map ("config"
// of the request) and the connection's secrets, read for this one call.
// Every failure is a config error raised before any network or file access.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "commands/args.hpp"
#include "commands/command_error.hpp"
#include "vault/connection_secrets.hpp"

namespace velloran {

using SqlSettings = TextMap;  // setting name to text; ConnectionSecrets: the connection's secrets

// Sent as the application name of PostgreSQL (and SQL Server) sessions.
inline constexpr std::string_view kSqlApplicationName = "corvek-velloran";

inline constexpr std::uint16_t kPostgresDefaultPort = 5432;
inline constexpr std::uint16_t kMysqlDefaultPort = 3306;

// The setting trimmed of white space; nothing when missing or blank.
std::optional<std::string> sql_setting(const SqlSettings& settings, std::string_view key);

// The value of the first name whose stored value is not empty, unchanged.
std::optional<std::string> first_connection_secret(const ConnectionSecrets& secrets,
                                                   std::initializer_list<std::string_view> names);

// Secret "user", secret "username", setting "user", setting "username".
std::optional<std::string> connection_user(const SqlSettings& settings, const ConnectionSecrets& secrets);

std::expected<std::uint16_t, CommandError> connection_port(const SqlSettings& settings, std::uint16_t default_port);

std::expected<std::string, CommandError> sqlite_database_file(const SqlSettings& settings);

// Every text that goes into a server connection reaches a driver, the name
// resolver or the server as a C string, where a NUL byte would cut it short
// without a word (a host "127.0.0.1\0.evil" reaching 127.0.0.1): the readers
// below refuse such a text whole, with a config error, before anything
// connects.

// The stored connection string (secret "dsn", "connectionString" or "url");
// one holding a NUL byte fails with `refusal`, the engine's message for a
// string it cannot read.
std::expected<std::optional<std::string>, CommandError> connection_string_secret(const ConnectionSecrets& secrets,
                                                                                 std::string_view refusal);

// A setting that goes into the connection (sql_setting), named `role` in the
// message that refuses a NUL byte in it.
std::expected<std::optional<std::string>, CommandError> connection_setting(const SqlSettings& settings,
                                                                           std::string_view key, std::string_view role);

// A server connection given by single settings, read in the order whose
// first failure is reported: host, port, database, user, password, and the
// TLS mode text (which sql/tls_mode.hpp reads by the engine's names).
struct DiscreteConnection {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> database;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> ssl_mode;  // trimmed; ASCII letters lower-cased
};
std::expected<DiscreteConnection, CommandError> read_discrete_connection(const SqlSettings& settings,
                                                                         const ConnectionSecrets& secrets,
                                                                         std::uint16_t default_port);

}  // namespace velloran
