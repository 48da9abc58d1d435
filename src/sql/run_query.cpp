/*
 * Hands the statement to the engine that matches the driver, bundling the limits, settings,
 * secrets and abort into one EngineCall.
 */
#include "sql/run_query.hpp"

#include "sql/mssql/mssql_query.hpp"
#include "sql/mysql/mysql_query.hpp"
#include "sql/postgres/postgres_query.hpp"
#include "sql/sqlite/sqlite_query.hpp"

namespace velloran {

EngineResult run_sql_query(const SqlLimits& limits, SqlDriver driver, const PreparedSqlStatement& statement,
                           const SqlSettings& settings, const ConnectionSecrets& secrets, const ExecutionAbort& abort) {
  const EngineCall call{limits, statement, settings, secrets, abort};
  switch (driver) {
    case SqlDriver::postgres: return run_postgres_query(call);
    case SqlDriver::mysql: return run_mysql_query(call);
    case SqlDriver::sqlite: return run_sqlite_query(call);
    // SQL Server breaks out of the switch, so both it and any value outside the listed drivers
    // reach run_mssql_query.
    case SqlDriver::mssql: break;
  }
  return run_mssql_query(call);
}

}  // namespace velloran
