// The records that travel between the query command and the engines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace velloran {

enum class SqlDriver { postgres, mysql, mssql, sqlite };

// The effective limits of one call, each already inside its range.
struct SqlLimits {
  std::uint64_t max_rows = 0;
  std::uint64_t max_result_bytes = 0;
  std::uint64_t statement_timeout_ms = 0;

  bool operator==(const SqlLimits&) const = default;
};

struct SqlColumn {
  std::string name;
  std::string type;  // the driver's name for the column's type

  bool operator==(const SqlColumn&) const = default;
};

// A row is the JSON text of its row object (see row_writer.hpp).
using RowText = std::string;

// The rows kept so far under the limits, and whether a limit refused one.
struct RowAccumulator {
  std::vector<RowText> rows;
  bool truncated = false;
};

// What an engine hands back: rows only through collect_rows_with_limits.
struct QueryOutput {
  std::vector<RowText> rows;
  std::vector<SqlColumn> columns;
  bool truncated = false;
};

// The reply of sql_query.
struct SqlResult {
  std::vector<RowText> rows;
  std::uint64_t row_count = 0;
  bool truncated = false;
  std::vector<SqlColumn> columns;
  std::uint64_t duration_ms = 0;
};

OrderedJson to_reply(const SqlColumn& column);
// The reply's JSON text, members in the record's order; the rows are
// already written.
std::string write_reply(const SqlResult& result);

}  // namespace velloran
