// One statement on MySQL (or MariaDB) through MariaDB Connector/C: one fresh
// connection, the session's time limit, the prepared statement with its
// values bound, and the rows read one at a time over the binary protocol.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sql/engine.hpp"

namespace velloran {

enum class MysqlSslMode { disabled, preferred, required, verify_ca, verify_identity };

std::expected<MysqlSslMode, CommandError> mysql_ssl_mode(std::string_view text);

struct MysqlConnectOptions {
  std::string host;
  std::uint16_t port = 3306;
  std::optional<std::string> database;
  std::string user = "root";
  std::optional<std::string> password;
  MysqlSslMode ssl_mode = MysqlSslMode::preferred;
  std::optional<std::string> ssl_ca;  // certificate file for the verifying modes
};

// The connection URL of a stored connection string:
// mysql://user:password@host:port/database?ssl-mode=...&ssl-ca=...
// ("mariadb://" too); nothing when it is not one.
std::optional<MysqlConnectOptions> parse_mysql_url(std::string_view url);

std::expected<MysqlConnectOptions, CommandError> mysql_connect_options(const SqlSettings& settings,
                                                                       const ConnectionSecrets& secrets);

EngineResult run_mysql_query(const EngineCall& call);

}  // namespace velloran
