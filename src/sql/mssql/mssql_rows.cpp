/*
 * Converts values in both directions for SQL Server. Each statement value becomes an RpcParam
 * according to its variant alternative, and a null is sent as a text null. Each result row is
 * written cell by cell into a RowWriter, skipping columns it does not show. Numbers become JSON
 * numbers. Dates, times, decimals and GUIDs become text built here from decoded day counts,
 * nanoseconds, 128-bit magnitudes and raw bytes. writer.finish() then yields the row's text.
 */
#include "sql/mssql/mssql_rows.hpp"

#include <fmt/format.h>

#include "sql/value_text.hpp"

namespace velloran {
namespace {

// Date, hours, minutes, seconds and nanoseconds of a date-and-time value.
struct Split {
  CivilDate date;
  std::uint32_t hour, minute, second, nanos;
};
Split split(std::int64_t days, std::uint64_t nanos_of_day) {
  // Whole seconds are split into hours, minutes and seconds: 3,723,500,000,000 ns gives 01:02:03
  // with 500,000,000 nanos.
  const std::uint64_t seconds = nanos_of_day / 1'000'000'000ull;
  return Split{civil_from_days(days), static_cast<std::uint32_t>(seconds / 3600),
               static_cast<std::uint32_t>(seconds / 60 % 60), static_cast<std::uint32_t>(seconds % 60),
               static_cast<std::uint32_t>(nanos_of_day % 1'000'000'000ull)};
}

std::string date_time_text(const tds::TdsValue& v, bool utc_offset) {
  const Split s = split(v.days, v.nanos);
  return format_date_time(s.date, s.hour, s.minute, s.second, s.nanos, utc_offset);
}

}  // namespace

tds::RpcParam bind_mssql_param(const SqlParamValue& value) {
  tds::RpcParam p;
  if (const bool* b = std::get_if<bool>(&value)) {
    p.kind = tds::RpcParam::Kind::bit;
    p.bit = *b;
  } else if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) {
    p.kind = tds::RpcParam::Kind::bigint;
    p.bigint = *i;
  } else if (const double* d = std::get_if<double>(&value)) {
    p.kind = tds::RpcParam::Kind::float64;
    p.float64 = *d;
  } else if (const std::string* s = std::get_if<std::string>(&value)) {
    p.kind = tds::RpcParam::Kind::text;
    p.text = *s;
  } else {
    // A null is a text null whatever it meets; the server converts it.
    p.kind = tds::RpcParam::Kind::null_text;
  }
  return p;
}

std::string mssql_decimal_text(const tds::TdsValue& v) {
  __extension__ using u128 = unsigned __int128;
  // The unscaled value is the two 64-bit halves joined, and the divisor becomes 10^scale.
  // Magnitude 12345 with scale 2 splits into 123 and 45, giving "123.45".
  const u128 magnitude = (static_cast<u128>(v.magnitude_high) << 64) | v.magnitude_low;
  u128 divisor = 1;
  for (int i = 0; i < v.scale; ++i) divisor *= 10;
  auto digits = [](u128 n) {
    std::string out;
    do {
      out.push_back(static_cast<char>('0' + static_cast<int>(n % 10)));
      n /= 10;
    } while (n != 0);
    return std::string(out.rbegin(), out.rend());
  };
  std::string out;
  // A zero magnitude never gets a minus sign, so a negative zero prints like a positive one.
  if (v.negative && magnitude != 0) out.push_back('-');
  out += digits(magnitude / divisor);
  out.push_back('.');
  // Scale 0 still gets ".0", so the text always has a fractional part: magnitude 7 gives "7.0".
  if (v.scale == 0) {
    out.push_back('0');
  } else {
    const std::string fraction = digits(magnitude % divisor);
    // This restores the leading zeros the digit string drops: magnitude 5 with scale 3 gives
    // fraction "5", padded to "005", so the text is "0.005".
    out.append(v.scale - fraction.size(), '0');
    out += fraction;
  }
  return out;
}

std::string mssql_guid_text(std::string_view b) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  // The first three groups are little-endian on the wire, the rest in order.
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", p[3],
      p[2], p[1], p[0], p[5], p[4], p[7], p[6], p[8], p[9], p[10], p[11], p[12], p[13], p[14], p[15]);
}

RowText mssql_row_to_json(RowWriter& writer, std::span<const tds::Column> columns,
                          std::span<const tds::TdsValue> values) {
  using tds::ValueKind;
  // Only positions that have both a column and a value are written; extras on either side are
  // ignored.
  const std::size_t n = std::min(columns.size(), values.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!writer.shown(i)) continue;
    const tds::TdsValue& v = values[i];
    JsonCell cell = writer.cell(i);
    if (v.null) {
      cell.null();
      continue;
    }
    // Each kind has one form; datetime2 is an instant read as UTC, and a
    // datetimeoffset's date and time are already UTC on the wire.
    switch (v.kind) {
      case ValueKind::uint8:
      case ValueKind::int16:
      case ValueKind::int32:
      case ValueKind::int64: cell.integer(v.integer); break;
      case ValueKind::float64: cell.real(v.real); break;
      case ValueKind::float32: cell.real(static_cast<double>(v.real32)); break;
      case ValueKind::boolean: cell.boolean(v.integer != 0); break;
      case ValueKind::text: cell.text(v.data); break;
      case ValueKind::datetime2:
      case ValueKind::datetimeoffset: cell.text(date_time_text(v, true)); break;
      case ValueKind::datetime:
      case ValueKind::smalldatetime: cell.text(date_time_text(v, false)); break;
      case ValueKind::date: cell.text(format_date(civil_from_days(v.days))); break;
      case ValueKind::time: {
        // The date part of the split is unused; only the time-of-day fields matter here.
        const Split s = split(0, v.nanos);
        cell.text(format_time_of_day(s.hour, s.minute, s.second, s.nanos));
        break;
      }
      case ValueKind::decimal: cell.text(mssql_decimal_text(v)); break;
      case ValueKind::guid: cell.text(mssql_guid_text(v.data)); break;
      case ValueKind::bytes: cell.bytes(v.data); break;
      case ValueKind::other: cell.null(); break;  // xml, sql_variant, UDT
    }
  }
  return writer.finish();
}

std::vector<SqlColumn> build_sql_columns(std::span<const tds::Column> columns) {
  std::vector<SqlColumn> out;
  out.reserve(columns.size());
  // The type name comes from the column's TDS type code through tds::type_name.
  for (const tds::Column& c : columns) out.push_back(SqlColumn{c.name, std::string(tds::type_name(c.type))});
  return out;
}

}  // namespace velloran
