// MySQL rows (binary protocol) as JSON objects.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sql/row_writer.hpp"

namespace velloran {

// The column types of the protocol, by the values it uses on the wire.
// clang-format off
enum class MyType : unsigned {
  decimal = 0, tiny = 1, short_ = 2, long_ = 3, float_ = 4, double_ = 5, null = 6, timestamp = 7, longlong = 8,
  int24 = 9, date = 10, time = 11, datetime = 12, year = 13, newdate = 14, varchar = 15, bit = 16,
  json = 245, newdecimal = 246, enum_ = 247, set = 248, tiny_blob = 249, medium_blob = 250, long_blob = 251,
  blob = 252, var_string = 253, string = 254, geometry = 255,
};
// clang-format on

struct MyColumn {
  std::string name;
  MyType type = MyType::null;  // ENUM, SET and MariaDB's JSON already told apart from text
  bool is_unsigned = false;
  bool is_binary = false;  // a byte string (binary character set), not text
  std::string type_name;
};

// How the reader binds the column: which member of MyValue it fills.
enum class MyStorage { integer, real_float, real_double, time, bytes, none };
MyStorage mysql_storage(const MyColumn& column);

struct MyTime {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  unsigned long micros = 0;
  bool negative = false;
};

// One value as the reader fetched it; the member named by mysql_storage.
struct MyValue {
  bool null = false;
  std::uint64_t integer = 0;  // the bits of the 64-bit value, signed or not
  double real = 0;
  MyTime time;
  std::string_view bytes;
};

// The driver's type name: "BIGINT", "BIGINT UNSIGNED", "VARCHAR", ...
std::string mysql_type_name(MyType type, bool is_unsigned, bool is_binary, unsigned long length);

// One value; null for a NULL, a type outside the decoded ones, and a value
// that does not decode (a zero date, a TIME beyond one day).
void mysql_value_to_json(const MyColumn& column, const MyValue& value, JsonCell& out);
// The row object's JSON text (the writer knows the columns' names).
std::string mysql_row_to_json(RowWriter& writer, std::span<const MyColumn> columns, std::span<const MyValue> values);

}  // namespace velloran
