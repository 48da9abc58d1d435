// One statement on MySQL (or MariaDB) through MariaDB Connector/C: one fresh
// connection, the session's time limit, the prepared statement with its
// values bound, and the rows read one at a time over the binary protocol.
#pragma once

#include "sql/engine.hpp"

namespace velloran {

EngineResult run_mysql_query(const EngineCall& call);

}  // namespace velloran
