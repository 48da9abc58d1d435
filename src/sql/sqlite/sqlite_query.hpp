// One statement on a SQLite database file (or a private in-memory
// database) through the SQLite library built into the program.
#pragma once

#include "sql/engine.hpp"

namespace velloran {

EngineResult run_sqlite_query(const EngineCall& call);

}  // namespace velloran
