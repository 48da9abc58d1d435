// What the three engines (PostgreSQL, MySQL, SQLite) share: their inputs,
// the failure texts, and the column list.
#pragma once

#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "commands/command_error.hpp"
#include "sql/abort.hpp"
#include "sql/named_params.hpp"
#include "sql/settings.hpp"
#include "sql/sql_errors.hpp"
#include "sql/sql_types.hpp"

namespace velloran {

struct EngineCall {
  const SqlLimits& limits;
  const PreparedSqlStatement& statement;
  const SqlSettings& settings;
  const ConnectionSecrets& secrets;
  const ExecutionAbort& abort;
};

using EngineResult = std::expected<QueryOutput, CommandError>;

inline CommandError connect_failure(const FailureChain& failure) {
  return classify_sql_error(false, failure, kActionConnectDatabase);
}
inline CommandError run_failure(const FailureChain& failure) {
  return classify_sql_error(true, failure, kActionRunStatement);
}

// `error` with the connection's own value that it is about (a database
// file) named at its end, as a JSON string: the connection's secrets hidden
// in it first, so that the cut of a long value cannot leave a part of one.
CommandError naming(CommandError error, std::string_view value, const ConnectionSecrets& secrets);

// The result of an execution step that the statement timer abandoned; the
// command has already replied, so nobody reads it.
CommandError abandoned_execution();

// The statement that sets the server's own time limit, in milliseconds.
std::string server_time_limit_statement(std::string_view prefix, std::uint64_t timeout_ms);

// One entry per column, in column order: its name and the driver's type name.
template <typename Column>
std::vector<SqlColumn> build_sql_columns(std::span<const Column> columns) {
  std::vector<SqlColumn> out;
  out.reserve(columns.size());
  for (const Column& c : columns) out.push_back(SqlColumn{c.name, c.type_name});
  return out;
}

}  // namespace velloran
