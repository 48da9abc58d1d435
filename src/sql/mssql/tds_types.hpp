// Column types as TDS describes them (TYPE_INFO) and the values of a row as
// the decoder delivers them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sql/mssql/tds_collation.hpp"

namespace velloran::tds {

// Type tokens of TYPE_INFO.
enum TypeToken : std::uint8_t {
  kNullType = 0x1F,
  kInt1 = 0x30,
  kBit = 0x32,
  kInt2 = 0x34,
  kInt4 = 0x38,
  kInt8 = 0x7F,
  kDateTim4 = 0x3A,
  kFlt4 = 0x3B,
  kFlt8 = 0x3E,
  kMoney = 0x3C,
  kMoney4 = 0x7A,
  kDateTime = 0x3D,
  kGuid = 0x24,
  kIntN = 0x26,
  kBitN = 0x68,
  kDecimalN = 0x6A,
  kNumericN = 0x6C,
  kFltN = 0x6D,
  kMoneyN = 0x6E,
  kDateTimN = 0x6F,
  kDateN = 0x28,
  kTimeN = 0x29,
  kDateTime2N = 0x2A,
  kDateTimeOffsetN = 0x2B,
  kBigVarBin = 0xA5,
  kBigVarChr = 0xA7,
  kBigBinary = 0xAD,
  kBigChar = 0xAF,
  kNVarChar = 0xE7,
  kNChar = 0xEF,
  kXml = 0xF1,
  kUdt = 0xF0,
  kText = 0x23,
  kImage = 0x22,
  kNText = 0x63,
  kSsVariant = 0x62,
};

struct ColumnType {
  std::uint8_t token = kNullType;
  std::uint32_t max_length = 0;  // the declared length; 0xFFFF for the (max) types
  std::uint8_t precision = 0;
  std::uint8_t scale = 0;
  Collation collation;
  bool plp = false;  // values come in chunks (the (max) types, xml, UDT)
};

// The name of the column's type in query results ("Int4", "NVarchar", ...).
std::string_view type_name(const ColumnType& type);

struct Column {
  std::string name;  // UTF-8
  ColumnType type;
};

// What a value is, by the SQL Server type it came from.
enum class ValueKind : std::uint8_t {
  uint8,           // tinyint
  int16,           // smallint
  int32,           // int
  int64,           // bigint
  float32,         // real
  float64,         // float, money, smallmoney
  boolean,         // bit
  text,            // char, varchar, text, nchar, nvarchar, ntext (as UTF-8)
  guid,            // uniqueidentifier (the 16 bytes as sent)
  bytes,           // binary, varbinary, image
  decimal,         // decimal, numeric
  datetime,        // datetime
  smalldatetime,   // smalldatetime
  date,            // date
  time,            // time
  datetime2,       // datetime2
  datetimeoffset,  // datetimeoffset (its date and time are UTC)
  other,           // xml, sql_variant, UDT, the null type: no value the program reads
};

struct TdsValue {
  ValueKind kind = ValueKind::other;
  bool null = true;
  std::int64_t integer = 0;  // the integer kinds
  double real = 0;           // float64
  float real32 = 0;          // float32
  std::string data;          // text, bytes, guid
  // decimal: the magnitude in two halves, the sign, the scale
  std::uint64_t magnitude_low = 0;
  std::uint64_t magnitude_high = 0;
  bool negative = false;
  std::uint8_t scale = 0;
  // date and time kinds: days since 1970-01-01, nanoseconds since midnight,
  // and the offset of a datetimeoffset in minutes
  std::int64_t days = 0;
  std::uint64_t nanos = 0;
  std::int16_t offset_minutes = 0;
};

}  // namespace velloran::tds
