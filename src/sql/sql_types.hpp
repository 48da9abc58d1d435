// The records that travel between the query command and the engines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Rows kept for a reply, as the reply's own text: the head of the reply,
// then the row texts joined by ",". The reply is finished around them in
// place (write_reply), so a kept row is written into memory once.
class RowList {
 public:
  RowList();

  // Room for this many bytes of rows, so that the text is not moved while
  // it grows.
  void reserve(std::size_t bytes);
  void push_back(std::string_view row);
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  std::string_view operator[](std::size_t i) const;
  std::string_view at(std::size_t i) const;
  // The rows joined by ",".
  std::string_view joined() const;
  // Rewrites each row for which `rewrite` returns a new text.
  template <typename F>
  void rewrite(F&& rewrite) {
    std::vector<std::optional<std::string>> changed(size());
    bool any = false;
    for (std::size_t i = 0; i < size(); ++i) {
      changed[i] = rewrite((*this)[i]);
      any = any || changed[i].has_value();
    }
    if (any) rebuild(changed);
  }
  // The text with `tail` appended, taken out of the list, which is left empty.
  std::string finish(std::string_view tail) &&;

  bool operator==(const RowList& other) const { return joined() == other.joined() && ends_ == other.ends_; }

 private:
  void rebuild(const std::vector<std::optional<std::string>>& changed);

  std::string text_;
  std::vector<std::size_t> ends_;  // where each row ends in text_
};

// The rows kept so far under the limits, and whether a limit refused one.
struct RowAccumulator {
  RowList rows;
  bool truncated = false;
};

// What an engine hands back: rows only through collect_rows_with_limits.
struct QueryOutput {
  RowList rows;
  std::vector<SqlColumn> columns;
  bool truncated = false;
};

// The reply of sql_query.
struct SqlResult {
  RowList rows;
  std::uint64_t row_count = 0;
  bool truncated = false;
  std::vector<SqlColumn> columns;
  std::uint64_t duration_ms = 0;
};

OrderedJson to_reply(const SqlColumn& column);
// The reply's JSON text, members in the record's order; the rows are
// already written. Given the result to keep, the text is finished around the
// rows where they lie.
std::string write_reply(const SqlResult& result);
std::string write_reply(SqlResult&& result);

}  // namespace velloran
