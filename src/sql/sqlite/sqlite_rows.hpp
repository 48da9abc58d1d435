// SQLite rows as JSON objects, by each value's storage class.
#pragma once

#include <string>

#include "sql/row_writer.hpp"

struct sqlite3_stmt;

namespace velloran {

// The column's type name (NULL, INTEGER, REAL, TEXT, BLOB, NUMERIC, BOOLEAN,
// DATE, TIME or DATETIME) from its declared type (affinity rules, with the
// date, time and boolean names kept), or from the value's storage class
// when the column has no declared type.
std::string sqlite_type_name(const char* declared_type, int storage_class);

// The JSON text of the statement's current row (the writer knows the
// columns' names).
std::string sqlite_row_to_json(RowWriter& writer, sqlite3_stmt* stmt);

}  // namespace velloran
