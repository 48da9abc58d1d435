// How a MySQL (or MariaDB) connection is described to the driver: read from
// the stored connection URL, or else from the single settings and secrets.
// Every failure is a config error, raised before any network access.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_error.hpp"
#include "sql/settings.hpp"
#include "sql/tls_mode.hpp"

namespace velloran {

struct MysqlConnectOptions {
  std::string host;
  std::uint16_t port = kMysqlDefaultPort;
  std::optional<std::string> database;
  std::string user = "root";
  std::optional<std::string> password;
  TlsMode ssl_mode = TlsMode::prefer;  // never allow: MySQL's names read it as prefer
  std::optional<std::string> ssl_ca;   // certificate file for the verifying modes
};

// The connection URL of a stored connection string:
// mysql://user:password@host:port/database?ssl-mode=...&ssl-ca=...
// ("mariadb://" too); nothing when it is not one.
std::optional<MysqlConnectOptions> parse_mysql_url(std::string_view url);

std::expected<MysqlConnectOptions, CommandError> mysql_connect_options(const SqlSettings& settings,
                                                                       const ConnectionSecrets& secrets);

}  // namespace velloran
