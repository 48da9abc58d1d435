// SQLite rows as JSON objects, by each value's storage class.
#pragma once

#include <string>

#include "util/json.hpp"

struct sqlite3_stmt;

namespace velloran {

struct SqliteColumn {
  std::string name;
  std::string type_name;  // NULL, INTEGER, REAL, TEXT, BLOB, NUMERIC, BOOLEAN, DATE, TIME or DATETIME
};

// The type name from the column's declared type (affinity rules, with the
// date, time and boolean names kept), or from the value's storage class
// when the column has no declared type.
std::string sqlite_type_name(const char* declared_type, int storage_class);

// Members in ascending byte order of the column names; of two columns with
// the same name the later one's value is kept.
Json sqlite_row_to_json(sqlite3_stmt* stmt);

}  // namespace velloran
