// The sql_query command: one SQL statement with named parameters on
// PostgreSQL, MySQL, SQLite or SQL Server, its rows returned as JSON within
// the request's row, byte and time limits, and the connection's secrets
// removed from everything it returns.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_error.hpp"
#include "sql/settings.hpp"
#include "sql/sql_request.hpp"
#include "sql/sql_types.hpp"

namespace velloran {

// The command, after its ordered start has read the connection's secrets
// (read_connection_secrets; secrets first, so that a bad connection id is
// reported before anything else): runs the request. The arguments after
// `secrets` are the command's own.
std::expected<SqlResult, CommandError> sql_query(ConnectionSecrets secrets, std::optional<std::string> connection_id,
                                                 std::vector<std::string> secret_keys, SqlRequestDto request);

// Trimmed (Unicode white space), ASCII letters lower-cased, then one of
// postgres, mysql, mssql, sqlite.
std::expected<SqlDriver, CommandError> check_sql_driver(std::string_view driver);

// Everything after the secrets are read: the driver check, the limits, the
// statement, the execution under the statement timer, and the redaction of
// the result or the error with the secrets' values.
std::expected<SqlResult, CommandError> execute_sql_request(const ConnectionSecrets& secrets,
                                                           const SqlRequestDto& request);

// Execution steps still running, those that their timer abandoned included.
std::size_t running_sql_executions();

}  // namespace velloran
