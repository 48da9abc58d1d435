// The execution step of sql_query: one connection, one statement, the rows
// under the limits. It runs while the command's statement timer runs, and
// stops when `abort` fires.
#pragma once

#include "sql/engine.hpp"

namespace velloran {

EngineResult run_sql_query(const SqlLimits& limits, SqlDriver driver, const PreparedSqlStatement& statement,
                           const SqlSettings& settings, const ConnectionSecrets& secrets, const ExecutionAbort& abort);

}  // namespace velloran
