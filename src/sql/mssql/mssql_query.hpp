// The SQL Server execution step of sql_query: one connection, logged in,
// one sp_executesql request, the rows of every result set under the
// limits, and the connection dropped on every exit.
#pragma once

#include "sql/engine.hpp"

namespace velloran {

EngineResult run_mssql_query(const EngineCall& call);

}  // namespace velloran
