#include "sql/run_query.hpp"

#include "sql/mysql/mysql_query.hpp"
#include "sql/postgres/postgres_query.hpp"
#include "sql/sqlite/sqlite_query.hpp"

namespace velloran {
namespace {

// SQL Server takes its own execution step, which this build does not have.
constexpr std::string_view kNoSqlServer =
    "SQL Server connections are not part of this build of the Corvek Velloran desktop host.";

}  // namespace

EngineResult run_sql_query(const SqlLimits& limits, SqlDriver driver, const PreparedSqlStatement& statement,
                           const SqlSettings& settings, const ConnectionSecrets& secrets, const ExecutionAbort& abort) {
  const EngineCall call{limits, statement, settings, secrets, abort};
  switch (driver) {
    case SqlDriver::postgres: return run_postgres_query(call);
    case SqlDriver::mysql: return run_mysql_query(call);
    case SqlDriver::sqlite: return run_sqlite_query(call);
    case SqlDriver::mssql: break;
  }
  return std::unexpected(config_error_text(kNoSqlServer));
}

}  // namespace velloran
