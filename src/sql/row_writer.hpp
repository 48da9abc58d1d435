// Rows are written as JSON text as soon as they are read: the text is what
// the row limits measure and what the reply carries, so a row is written
// once and never held as a tree. The text is exactly what write_json writes
// for the same JSON object: members in ascending byte order of their names,
// compact, and of two columns with one name only the later one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velloran {

// Appends the JSON text of one value.
class JsonCell {
 public:
  explicit JsonCell(std::string& out) : out_(out) {}

  void null();
  void boolean(bool v);
  void integer(std::int64_t v);
  void unsigned_integer(std::uint64_t v);
  // NaN and the infinities are written as null.
  void real(double v);
  // Text that is valid UTF-8.
  void text(std::string_view utf8);
  // Bytes as standard base64 text.
  void bytes(std::string_view raw);
  void json(const Json& v);

 private:
  std::string& out_;
};

class RowWriter {
 public:
  explicit RowWriter(std::span<const std::string> column_names);

  std::size_t width() const { return shown_.size(); }
  // False for a column that a later column of the same name hides.
  bool shown(std::size_t column) const { return shown_[column] != 0; }
  // The cell of the column in the row being written; a shown column that
  // gets no value is written as null.
  JsonCell cell(std::size_t column);
  // The row's JSON text; the writer is then ready for the next row.
  std::string finish();

 private:
  struct Member {
    std::size_t column;
    std::string prefix;  // the escaped name and ":", after a "," but for the first
  };
  std::vector<Member> members_;
  std::vector<std::string> slots_;
  std::vector<char> shown_;
  std::vector<char> written_;
};

}  // namespace velloran
