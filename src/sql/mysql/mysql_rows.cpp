#include "sql/mysql/mysql_rows.hpp"

#include "sql/value_text.hpp"
#include "util/base64.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

bool is_integer(MyType t) {
  return t == MyType::tiny || t == MyType::short_ || t == MyType::int24 || t == MyType::long_ || t == MyType::longlong;
}
bool is_time(MyType t) {
  return t == MyType::date || t == MyType::newdate || t == MyType::time || t == MyType::datetime ||
         t == MyType::timestamp;
}
// The types of the text value type: character and byte strings.
bool is_string(MyType t) {
  return t == MyType::varchar || t == MyType::var_string || t == MyType::string || t == MyType::enum_ ||
         t == MyType::tiny_blob || t == MyType::blob || t == MyType::medium_blob || t == MyType::long_blob;
}

bool valid_date(const MyTime& t) { return is_valid_civil_date(t.year, t.month, t.day); }
bool valid_clock(const MyTime& t) {
  return !t.negative && t.hour < 24 && t.minute < 60 && t.second < 60 && t.micros < 1'000'000;
}

bool date_time_value(const MyTime& t, JsonCell& out) {
  if (!valid_date(t) || !valid_clock(t)) return false;  // zero dates among them
  // Instants: the stored wall-clock time is UTC (the session's time zone).
  out.text(format_date_time(CivilDate{t.year, t.month, t.day}, t.hour, t.minute, t.second,
                            static_cast<std::uint32_t>(t.micros) * 1000, true));
  return true;
}

// BIT arrives as its big-endian bytes.
std::uint64_t bit_value(std::string_view bytes) {
  std::uint64_t v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return v;
}

}  // namespace

MyStorage mysql_storage(const MyColumn& c) {
  if (is_integer(c.type) || c.type == MyType::year) return MyStorage::integer;
  if (c.type == MyType::float_) return MyStorage::real_float;
  if (c.type == MyType::double_) return MyStorage::real_double;
  if (is_time(c.type)) return MyStorage::time;
  if (c.type == MyType::null) return MyStorage::none;
  return MyStorage::bytes;
}

std::string mysql_type_name(MyType type, bool is_unsigned, bool is_binary, unsigned long length) {
  auto number = [&](std::string_view name) {
    std::string out(name);
    if (is_unsigned) out += " UNSIGNED";
    return out;
  };
  switch (type) {
    case MyType::tiny: return length == 1 && !is_unsigned ? "BOOLEAN" : number("TINYINT");
    case MyType::short_: return number("SMALLINT");
    case MyType::int24: return number("MEDIUMINT");
    case MyType::long_: return number("INT");
    case MyType::longlong: return number("BIGINT");
    case MyType::float_: return "FLOAT";
    case MyType::double_: return "DOUBLE";
    case MyType::null: return "NULL";
    case MyType::timestamp: return "TIMESTAMP";
    case MyType::date:
    case MyType::newdate: return "DATE";
    case MyType::time: return "TIME";
    case MyType::datetime: return "DATETIME";
    case MyType::year: return "YEAR";
    case MyType::bit: return "BIT";
    case MyType::json: return "JSON";
    case MyType::decimal:
    case MyType::newdecimal: return "DECIMAL";
    case MyType::enum_: return "ENUM";
    case MyType::set: return "SET";
    case MyType::geometry: return "GEOMETRY";
    case MyType::string: return is_binary ? "BINARY" : "CHAR";
    case MyType::varchar:
    case MyType::var_string: return is_binary ? "VARBINARY" : "VARCHAR";
    case MyType::tiny_blob: return is_binary ? "TINYBLOB" : "TINYTEXT";
    case MyType::blob: return is_binary ? "BLOB" : "TEXT";
    case MyType::medium_blob: return is_binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case MyType::long_blob: return is_binary ? "LONGBLOB" : "LONGTEXT";
  }
  return "UNKNOWN";
}

namespace {

// The value types in their order: 64-bit integer, unsigned 64-bit integer,
// 32-bit integer, double, float, boolean, text, JSON, instant, date-time,
// date, time of day, decimal, bytes. The first that accepts the column's
// type and decodes its value gives the JSON; the order is what the
// branches below follow. Nothing is written for a value that does not
// decode.
bool decode(const MyColumn& c, const MyValue& v, JsonCell& out) {
  if (is_integer(c.type) && !c.is_unsigned) {
    out.integer(static_cast<std::int64_t>(v.integer));
    return true;
  }
  if ((is_integer(c.type) || c.type == MyType::year) && c.is_unsigned) {
    out.unsigned_integer(v.integer);
    return true;
  }
  if (c.type == MyType::bit) {
    // Unsigned BIT is an unsigned integer; otherwise the boolean type takes it.
    if (c.is_unsigned) {
      out.unsigned_integer(bit_value(v.bytes));
    } else {
      out.boolean(bit_value(v.bytes) != 0);
    }
    return true;
  }
  if (c.type == MyType::float_ || c.type == MyType::double_) {
    out.real(v.real);
    return true;
  }
  if (is_string(c.type)) {
    if (!c.is_binary && is_valid_utf8(v.bytes)) {
      out.text(v.bytes);
      return true;
    }
    // Byte strings (and text that is not UTF-8) holding JSON text come out
    // as that JSON value, any other content as base64.
    if (auto doc = parse_json(v.bytes)) {
      out.json(doc->value);
    } else {
      out.bytes(v.bytes);
    }
    return true;
  }
  if (c.type == MyType::json) {
    auto doc = parse_json(v.bytes);
    if (!doc) return false;
    out.json(doc->value);
    return true;
  }
  if (c.type == MyType::timestamp || c.type == MyType::datetime) return date_time_value(v.time, out);
  if (c.type == MyType::date || c.type == MyType::newdate) {
    if (!valid_date(v.time)) return false;
    out.text(format_date(CivilDate{v.time.year, v.time.month, v.time.day}));
    return true;
  }
  if (c.type == MyType::time) {
    // A TIME beyond one day, or negative, is no time of day.
    if (v.time.day != 0 || !valid_clock(v.time)) return false;
    out.text(format_time_of_day(v.time.hour, v.time.minute, v.time.second,
                                static_cast<std::uint32_t>(v.time.micros) * 1000));
    return true;
  }
  if (c.type == MyType::decimal || c.type == MyType::newdecimal) {
    auto text = decimal_text_from_plain(v.bytes);
    if (!text) return false;
    out.text(*text);
    return true;
  }
  return false;  // SET, GEOMETRY and the rest
}

}  // namespace

void mysql_value_to_json(const MyColumn& column, const MyValue& value, JsonCell& out) {
  if (value.null || !decode(column, value, out)) out.null();
}

std::string mysql_row_to_json(RowWriter& writer, std::span<const MyColumn> columns, std::span<const MyValue> values) {
  for (std::size_t i = 0; i < columns.size() && i < values.size() && i < writer.width(); ++i) {
    if (!writer.shown(i)) continue;
    JsonCell cell = writer.cell(i);
    mysql_value_to_json(columns[i], values[i], cell);
  }
  return writer.finish();
}

}  // namespace velloran
