/*
 * Turns PostgreSQL values in binary result format into JSON text, one row at a time.
 * postgres_row_to_json asks the RowWriter for a cell for each shown column and passes it to
 * postgres_value_to_json. That function writes null for a NULL field and otherwise lets decode
 * pick a decoder by the column's type OID, or by the catalog name citext. A value that does not
 * decode also becomes null, and the writer then joins the cells into the row object.
 * postgres_builtin_type_name looks an OID up in a fixed table of upper-case names and gives
 * nothing for any other type.
 */
#include "sql/postgres/postgres_rows.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "sql/row_writer.hpp"
#include "sql/value_text.hpp"
#include "util/base64.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

// Type OIDs of the built-in types (pg_type.dat).
enum : std::uint32_t {
  kBool = 16,
  kBytea = 17,
  kName = 19,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kText = 25,
  kJson = 114,
  kFloat4 = 700,
  kFloat8 = 701,
  kUnknown = 705,
  kBpchar = 1042,
  kVarchar = 1043,
  kDate = 1082,
  kTime = 1083,
  kTimestamp = 1114,
  kTimestampTz = 1184,
  kNumeric = 1700,
  kUuid = 2950,
  kJsonb = 3802,
};

// Pairs an OID with the upper-case name reported for it; array types carry a "[]" suffix.
struct BuiltinName {
  std::uint32_t oid;
  std::string_view name;
};
// The common built-in types; any other is named from the catalog.
// clang-format off
constexpr BuiltinName kBuiltinNames[] = {
    {16, "BOOL"},          {17, "BYTEA"},         {18, "\"CHAR\""},      {19, "NAME"},
    {20, "INT8"},          {21, "INT2"},          {23, "INT4"},          {24, "REGPROC"},
    {25, "TEXT"},          {26, "OID"},           {114, "JSON"},         {142, "XML"},
    {143, "XML[]"},        {199, "JSON[]"},       {600, "POINT"},        {650, "CIDR"},
    {651, "CIDR[]"},       {700, "FLOAT4"},       {701, "FLOAT8"},       {705, "UNKNOWN"},
    {774, "MACADDR8"},     {790, "MONEY"},        {791, "MONEY[]"},      {829, "MACADDR"},
    {869, "INET"},         {1000, "BOOL[]"},      {1001, "BYTEA[]"},     {1003, "NAME[]"},
    {1005, "INT2[]"},      {1007, "INT4[]"},      {1009, "TEXT[]"},      {1014, "BPCHAR[]"},
    {1015, "VARCHAR[]"},   {1016, "INT8[]"},      {1021, "FLOAT4[]"},    {1022, "FLOAT8[]"},
    {1028, "OID[]"},       {1040, "MACADDR[]"},   {1041, "INET[]"},      {1042, "BPCHAR"},
    {1043, "VARCHAR"},     {1082, "DATE"},        {1083, "TIME"},        {1114, "TIMESTAMP"},
    {1115, "TIMESTAMP[]"}, {1182, "DATE[]"},      {1183, "TIME[]"},      {1184, "TIMESTAMPTZ"},
    {1185, "TIMESTAMPTZ[]"}, {1186, "INTERVAL"},  {1187, "INTERVAL[]"},  {1231, "NUMERIC[]"},
    {1266, "TIMETZ"},      {1270, "TIMETZ[]"},    {1560, "BIT"},         {1561, "BIT[]"},
    {1562, "VARBIT"},      {1563, "VARBIT[]"},    {1700, "NUMERIC"},     {2249, "RECORD"},
    {2278, "VOID"},        {2287, "RECORD[]"},    {2950, "UUID"},        {2951, "UUID[]"},
    {3614, "TSVECTOR"},    {3615, "TSQUERY"},     {3802, "JSONB"},       {3807, "JSONB[]"},
    {3904, "INT4RANGE"},   {3906, "NUMRANGE"},    {3908, "TSRANGE"},     {3910, "TSTZRANGE"},
    {3912, "DATERANGE"},   {3926, "INT8RANGE"},   {4072, "JSONPATH"},
};
// clang-format on

// Microseconds between 1970-01-01 and 2000-01-01, PostgreSQL's epoch.
constexpr std::int64_t kPgEpochMicros = 946'684'800'000'000;
// The same span in days, 946'684'800'000'000 / 86'400'000'000 = 10'957, so PostgreSQL day 0
// becomes Unix day 10'957, which is 2000-01-01.
constexpr std::int64_t kPgEpochDays = 10'957;

// Reads a big-endian integer whose byte count must equal sizeof(T) exactly; any other length gives
// nothing. Bytes are shifted into the unsigned type and then cast, so for int16 the bytes FF FE
// build 0xFFFE and read as -2.
template <typename T>
std::optional<T> read_be(std::string_view b) {
  if (b.size() != sizeof(T)) return std::nullopt;
  std::make_unsigned_t<T> u = 0;
  for (unsigned char c : b) u = static_cast<std::make_unsigned_t<T>>((u << 8) | c);
  return static_cast<T>(u);
}

std::uint16_t be16(const char* p) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]));
}

// Text that is not valid UTF-8 is refused, so the cell is left untouched and the caller writes
// null.
bool text_value(std::string_view b, JsonCell& out) {
  if (!is_valid_utf8(b)) return false;
  out.text(b);
  return true;
}

bool json_value(std::string_view b, JsonCell& out) {
  auto doc = parse_json(b);
  if (!doc) return false;
  out.json(doc->value);
  return true;
}

// The stored value counts microseconds since 2000-01-01, and adding the epoch offset gives Unix
// microseconds for format_unix_micros. `instant` is true for TIMESTAMPTZ and false for TIMESTAMP.
bool timestamp_value(std::string_view b, bool instant, JsonCell& out) {
  const auto micros = read_be<std::int64_t>(b);
  if (!micros) return false;
  std::int64_t unix_micros = 0;
  // Also refuses 'infinity' and '-infinity' (the extreme values).
  if (__builtin_add_overflow(*micros, kPgEpochMicros, &unix_micros)) return false;
  auto text = format_unix_micros(unix_micros, instant);
  if (!text) return false;
  out.text(*text);
  return true;
}

// Days since 2000-01-01 are widened to 64 bits before the offset is added, so the sum cannot
// overflow int32. A year that civil_year_in_range rejects gives null.
bool date_value(std::string_view b, JsonCell& out) {
  const auto days = read_be<std::int32_t>(b);
  if (!days) return false;
  const CivilDate date = civil_from_days(static_cast<std::int64_t>(*days) + kPgEpochDays);
  if (!civil_year_in_range(date.year)) return false;
  out.text(format_date(date));
  return true;
}

bool time_value(std::string_view b, JsonCell& out) {
  const auto micros = read_be<std::int64_t>(b);
  // 24:00:00 is a PostgreSQL time but no time of day.
  if (!micros || *micros < 0 || *micros >= 86'400'000'000) return false;
  // For 3'723'000'500 microseconds, secs is 3723, giving 1 hour, 2 minutes and 3 seconds. The
  // remaining 500 microseconds are passed as 500'000, the fraction in nanoseconds.
  const auto secs = static_cast<std::uint32_t>(*micros / 1'000'000);
  out.text(format_time_of_day(secs / 3600, secs / 60 % 60, secs % 60,
                              static_cast<std::uint32_t>(*micros % 1'000'000) * 1'000));
  return true;
}

// NUMERIC: ndigits, weight, sign, dscale, then ndigits base-10000 groups.
bool numeric_value(std::string_view b, JsonCell& out) {
  // The 8-byte header must be present before any field is read. The display-scale field at bytes
  // 6-7 is not read.
  if (b.size() < 8) return false;
  const std::uint16_t ndigits = be16(b.data());
  const auto weight = static_cast<std::int16_t>(be16(b.data() + 2));
  const std::uint16_t sign = be16(b.data() + 4);
  if (sign != 0x0000 && sign != 0x4000) return false;  // NaN and the infinities
  // The body must hold exactly one 2-byte group per digit, which keeps every be16 read below
  // inside the buffer.
  if (b.size() != 8 + 2 * static_cast<std::size_t>(ndigits)) return false;
  std::string digits;
  digits.reserve(4 * static_cast<std::size_t>(ndigits));
  for (std::size_t i = 0; i < ndigits; ++i) {
    const std::uint16_t group = be16(b.data() + 8 + 2 * i);
    if (group > 9999) return false;
    const char four[4] = {static_cast<char>('0' + group / 1000), static_cast<char>('0' + group / 100 % 10),
                          static_cast<char>('0' + group / 10 % 10), static_cast<char>('0' + group % 10)};
    digits.append(four, 4);  // leading zeros of the first group are dropped by decimal_text
  }
  // weight is the power of 10000 of the first group, so scale counts the decimal digits after the
  // point. For groups 12 and 3400 with weight 0, digits is "00123400" and scale is 4*(2-0-1) = 4,
  // read as 12.3400. One group 1 with weight 2 gives scale -8, which stands for 1 followed by
  // eight zeros.
  const std::int64_t scale = 4 * (static_cast<std::int64_t>(ndigits) - weight - 1);
  out.text(decimal_text(sign == 0x4000, digits, scale));
  return true;
}

// Writes the 16 bytes as 32 lower-case hex digits, with a dash before bytes 4, 6, 8 and 10, giving
// the 8-4-4-4-12 form.
bool uuid_value(std::string_view b, JsonCell& out) {
  if (b.size() != 16) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    const auto c = static_cast<unsigned char>(b[i]);
    text.push_back(kHex[c >> 4]);
    text.push_back(kHex[c & 15]);
  }
  out.text(text);
  return true;
}

// The value of the column's own value type; false when it does not decode.
bool decode(const PgColumn& column, std::string_view b, JsonCell& out) {
  // Every case checks the byte length or form before writing anything, so a false result always
  // means the cell is still empty.
  switch (column.oid) {
    case kInt8: {
      auto v = read_be<std::int64_t>(b);
      if (v) out.integer(*v);
      return v.has_value();
    }
    case kInt4: {
      auto v = read_be<std::int32_t>(b);
      if (v) out.integer(*v);
      return v.has_value();
    }
    case kInt2: {
      auto v = read_be<std::int16_t>(b);
      if (v) out.integer(*v);
      return v.has_value();
    }
    case kFloat8: {
      // Floats arrive as big-endian IEEE bit patterns, so they are read as unsigned integers and
      // bit-cast. NaN and the infinities reach JsonCell::real, which writes them as null.
      auto v = read_be<std::uint64_t>(b);
      if (v) out.real(std::bit_cast<double>(*v));
      return v.has_value();
    }
    case kFloat4: {
      auto v = read_be<std::uint32_t>(b);
      if (v) out.real(static_cast<double>(std::bit_cast<float>(*v)));
      return v.has_value();
    }
    case kBool:
      if (b.size() != 1) return false;
      out.boolean(b[0] != 0);
      return true;
    case kText:
    case kVarchar:
    case kBpchar:
    case kName:
    case kUnknown: return text_value(b, out);
    case kJson: return json_value(b, out);
    case kJsonb:
      if (b.empty() || b[0] != 1) return false;  // format version 1
      // The bytes after the version byte are parsed as ordinary JSON text.
      return json_value(b.substr(1), out);
    case kTimestampTz: return timestamp_value(b, true, out);
    case kTimestamp: return timestamp_value(b, false, out);
    case kDate: return date_value(b, out);
    case kTime: return time_value(b, out);
    case kNumeric: return numeric_value(b, out);
    case kUuid: return uuid_value(b, out);
    case kBytea: out.bytes(b); return true;
    default: break;
  }
  // The citext extension's type has no fixed OID; the catalog names it.
  if (column.type_name == "citext") return text_value(b, out);
  return false;
}

}  // namespace

// Does a linear search over the table; each OID appears in it once, so the order of entries does
// not matter.
std::optional<std::string_view> postgres_builtin_type_name(std::uint32_t oid) {
  for (const BuiltinName& b : kBuiltinNames) {
    if (b.oid == oid) return b.name;
  }
  return std::nullopt;
}

// The value types are tried in a fixed order (64-, 32-, 16-bit integer,
// double, float, boolean, text, JSON, instant, date-time, date, time,
// decimal, UUID, bytes); each accepts its own column types and no two
// accept the same one, so the column's type picks the one that applies.
// A decoder writes only once it has decoded the whole value.
void postgres_value_to_json(const PgColumn& column, PgField field, JsonCell& out) {
  // A failing decoder writes nothing, so the null written here is the cell's only content.
  if (field.null || !decode(column, field.bytes, out)) out.null();
}

std::string postgres_row_to_json(RowWriter& writer, std::span<const PgColumn> columns,
                                 std::span<const PgField> fields) {
  // The loop stops at the shortest of columns, fields and the writer's width. A shown column it
  // does not reach gets no value, and finish writes it as null. Hidden columns are skipped because
  // a later column of the same name supplies that member.
  for (std::size_t i = 0; i < columns.size() && i < fields.size() && i < writer.width(); ++i) {
    if (!writer.shown(i)) continue;
    JsonCell cell = writer.cell(i);
    postgres_value_to_json(columns[i], fields[i], cell);
  }
  return writer.finish();
}

}  // namespace velloran
