// One statement on MySQL (or MariaDB) through MariaDB Connector/C: one fresh
// connection, the session's time limit, the prepared statement with its
// values bound, and the rows read one at a time over the binary protocol.
#pragma once

#include "sql/engine.hpp"

namespace velloran {

// The failure's text when the server asks for a local file (LOAD DATA LOCAL
// INFILE): the login never offers to send one, and no byte of it is sent.
inline constexpr const char* kMysqlLocalFileRefused =
    "the server asked for a local file, and this client sends none (LOCAL INFILE is off)";

EngineResult run_mysql_query(const EngineCall& call);

}  // namespace velloran
