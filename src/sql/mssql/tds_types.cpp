/*
 * Gives the display name of a column's type from its TYPE_INFO token. For the nullable forms IntN
 * and FltN, the declared length picks the matching fixed-size name, so an IntN of length 4 reads
 * "Int4", just like a plain Int4. A token not listed gets "Unknown" rather than an error.
 */
#include "sql/mssql/tds_types.hpp"

namespace velloran::tds {

std::string_view type_name(const ColumnType& type) {
  switch (type.token) {
    case kNullType: return "Null";
    case kInt1: return "Int1";
    case kBit: return "Bit";
    case kInt2: return "Int2";
    case kInt4: return "Int4";
    case kInt8: return "Int8";
    case kDateTim4: return "Datetime4";
    case kFlt4: return "Float4";
    case kFlt8: return "Float8";
    case kMoney: return "Money";
    case kMoney4: return "Money4";
    case kDateTime: return "Datetime";
    case kGuid: return "Guid";
    // Lengths 1, 2, 4 and 8 give the fixed-size names; any other length falls back to "Intn".
    case kIntN:
      switch (type.max_length) {
        case 1: return "Int1";
        case 2: return "Int2";
        case 4: return "Int4";
        case 8: return "Int8";
        default: return "Intn";
      }
    case kBitN: return "Bitn";
    case kDecimalN: return "Decimaln";
    case kNumericN: return "Numericn";
    // Lengths 4 and 8 give "Float4" and "Float8"; any other length gives "Floatn".
    case kFltN:
      switch (type.max_length) {
        case 4: return "Float4";
        case 8: return "Float8";
        default: return "Floatn";
      }
    // MoneyN is named "Money" whatever its declared length.
    case kMoneyN: return "Money";
    case kDateTimN: return "Datetimen";
    case kDateN: return "Daten";
    case kTimeN: return "Timen";
    case kDateTime2N: return "Datetime2";
    case kDateTimeOffsetN: return "DatetimeOffsetn";
    case kBigVarBin: return "BigVarBin";
    case kBigVarChr: return "BigVarChar";
    case kBigBinary: return "BigBinary";
    case kBigChar: return "BigChar";
    case kNVarChar: return "NVarchar";
    case kNChar: return "NChar";
    case kXml: return "Xml";
    case kUdt: return "Udt";
    case kText: return "Text";
    case kImage: return "Image";
    case kNText: return "NText";
    case kSsVariant: return "SSVariant";
    default: return "Unknown";
  }
}

}  // namespace velloran::tds
