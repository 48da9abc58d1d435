#include "sql/sqlite/sqlite_rows.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string_view>

#include "util/unicode.hpp"

namespace velloran {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string sqlite_type_name(const char* declared_type, int storage_class) {
  if (declared_type != nullptr) {
    const std::string t = ascii_upper(trim_white_space(declared_type));
    if (contains(t, "BOOL")) return "BOOLEAN";
    if (t == "DATE") return "DATE";
    if (t == "TIME") return "TIME";
    if (t == "DATETIME" || t == "TIMESTAMP") return "DATETIME";
    if (contains(t, "INT")) return "INTEGER";
    if (contains(t, "CHAR") || contains(t, "CLOB") || contains(t, "TEXT")) return "TEXT";
    if (t.empty() || contains(t, "BLOB")) return "BLOB";
    if (contains(t, "REAL") || contains(t, "FLOA") || contains(t, "DOUB")) return "REAL";
    return "NUMERIC";
  }
  switch (storage_class) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// The value types in their order (64-bit integer, double, boolean, text,
// instant, date-time, date, time of day, bytes) accept storage classes, not
// declared types: INTEGER and REAL values are numbers, TEXT is a string,
// BLOB is base64. Text that is not UTF-8 fails text and the date and time
// types alike, and ends as the base64 of its bytes.
std::string sqlite_row_to_json(RowWriter& writer, sqlite3_stmt* stmt) {
  const int count = std::min(sqlite3_column_count(stmt), static_cast<int>(writer.width()));
  for (int i = 0; i < count; ++i) {
    if (!writer.shown(static_cast<std::size_t>(i))) continue;
    JsonCell cell = writer.cell(static_cast<std::size_t>(i));
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER: cell.integer(sqlite3_column_int64(stmt, i)); break;
      case SQLITE_FLOAT: cell.real(sqlite3_column_double(stmt, i)); break;
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        const std::string_view text(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        if (is_valid_utf8(text)) {
          cell.text(text);
        } else {
          cell.bytes(text);
        }
        break;
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        cell.bytes(std::string_view(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
        break;
      }
      default: cell.null(); break;
    }
  }
  return writer.finish();
}

}  // namespace velloran
