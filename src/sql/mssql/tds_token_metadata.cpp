// COLMETADATA: the columns of the rows that follow, each with its type
// information (lengths, precision and scale, collation).
#include <string_view>
#include <unordered_set>

#include "sql/mssql/tds_token_reader.hpp"
#include "sql/mssql/tds_tokens.hpp"

namespace velloran::tds {

// Resets `type`, reads the type token, then reads whatever type information follows that token.
// Fixed-length types carry none, so their width is set here and the value decoder can check
// lengths against max_length. An unknown token fails, because the bytes after it cannot be sized.
std::expected<void, TdsError> TokenDecoder::read_type_info(ColumnType& type) {
  Reader& r = *reader_;
  type = ColumnType{};
  TDS_TRY_SET(type.token, r.u8());
  // Reads exactly as many bytes as type.collation.bytes holds, straight into it.
  auto read_collation = [&]() -> std::expected<void, TdsError> {
    return r.read(type.collation.bytes.data(), type.collation.bytes.size());
  };
  switch (type.token) {
    case kNullType: type.max_length = 0; return {};
    case kInt1:
    case kBit: type.max_length = 1; return {};
    case kInt2: type.max_length = 2; return {};
    case kInt4:
    case kDateTim4:
    case kFlt4:
    case kMoney4: type.max_length = 4; return {};
    case kInt8:
    case kFlt8:
    case kMoney:
    case kDateTime: type.max_length = 8; return {};
    case kGuid:
    case kIntN:
    case kBitN:
    case kFltN:
    case kMoneyN:
    // For these nullable types the one byte is the largest length a value of the column may have.
    case kDateTimN: TDS_TRY_SET(type.max_length, r.u8()); return {};
    case kDecimalN:
    case kNumericN:
      TDS_TRY_SET(type.max_length, r.u8());
      TDS_TRY_SET(type.precision, r.u8());
      TDS_TRY_SET(type.scale, r.u8());
      // Each value of these types carries at most 16 magnitude bytes, which is what the value
      // decoder reads.
      if (type.scale > 38 || type.precision > 38) return malformed("the server declared a decimal beyond 38 digits");
      return {};
    // No type information follows; three is the length of every non-null value.
    case kDateN: type.max_length = 3; return {};
    case kTimeN:
    case kDateTime2N:
    case kDateTimeOffsetN:
      // Only a scale follows and max_length stays 0. For this reason the value decoder exempts
      // these types from the max_length check and derives their length from the scale.
      TDS_TRY_SET(type.scale, r.u8());
      if (type.scale > 7) return malformed("the server declared a time scale beyond 7");
      return {};
    case kBigVarBin:
    case kBigBinary:
    case kBigVarChr:
    case kBigChar:
    case kNVarChar:
    case kNChar: {
      TDS_TRY_SET(type.max_length, r.le<2>());
      // A max length of 0xFFFF marks a max type. Its values come in chunks (PLP) rather than
      // behind a two-byte length.
      type.plp = type.max_length == 0xFFFF;
      // Only the character types carry a collation; the binary ones do not.
      if (type.token == kBigVarChr || type.token == kBigChar || type.token == kNVarChar || type.token == kNChar) {
        TDS_TRY(read_collation());
      }
      return {};
    }
    case kText:
    case kNText:
    case kImage:
      // The four-byte length is followed by a collation for text and ntext only. The table name
      // parts come after the type information and are skipped in read_metadata.
      TDS_TRY_SET(type.max_length, r.le<4>());
      if (type.token != kImage) TDS_TRY(read_collation());
      return {};
    case kSsVariant: TDS_TRY_SET(type.max_length, r.le<4>()); return {};
    case kXml: {
      type.plp = true;
      std::uint8_t schema = 0;
      TDS_TRY_SET(schema, r.u8());
      if (schema != 0) {
        // Each part is a one-byte count of UTF-16 units, skipped at two bytes per unit.
        for (int part = 0; part < 2; ++part) {  // database and owning schema
          std::uint8_t chars = 0;
          TDS_TRY_SET(chars, r.u8());
          TDS_TRY(r.skip(2ull * chars));
        }
        std::uint64_t chars = 0;  // the schema collection
        TDS_TRY_SET(chars, r.le<2>());
        TDS_TRY(r.skip(2 * chars));
      }
      return {};
    }
    case kUdt: {
      type.plp = true;
      TDS_TRY_SET(type.max_length, r.le<2>());
      for (int part = 0; part < 3; ++part) {  // database, schema, type name
        std::uint8_t chars = 0;
        TDS_TRY_SET(chars, r.u8());
        TDS_TRY(r.skip(2ull * chars));
      }
      std::uint64_t chars = 0;  // the assembly-qualified name
      TDS_TRY_SET(chars, r.le<2>());
      TDS_TRY(r.skip(2 * chars));
      return {};
    }
    default: return malformed(fmt::format("the server sent a column of the unknown type 0x{:02X}", type.token));
  }
}

// Rebuilds columns_ and decoders_ from scratch. For each column it skips the user type and flags,
// reads the type information, skips the table name parts of text, ntext and image, then reads the
// name. Finally it sizes row_ and hidden_ to the column count.
std::expected<void, TdsError> TokenDecoder::read_metadata() {
  Reader& r = *reader_;
  std::uint64_t count = 0;
  TDS_TRY_SET(count, r.le<2>());
  columns_.clear();
  decoders_.clear();
  // With zero columns, read_row rejects any row that follows.
  if (count == 0xFFFF) count = 0;  // no metadata
  for (std::uint64_t i = 0; i < count; ++i) {
    Column column;
    TDS_TRY(r.skip(4 + 2));  // user type, flags
    TDS_TRY(read_type_info(column.type));
    const std::uint8_t t = column.type.token;
    if (t == kText || t == kNText || t == kImage) {
      std::uint8_t parts = 0;
      TDS_TRY_SET(parts, r.u8());
      // A count of parts, each a two-byte count of UTF-16 units.
      for (std::uint8_t p = 0; p < parts; ++p) {
        std::uint64_t chars = 0;
        TDS_TRY_SET(chars, r.le<2>());
        TDS_TRY(r.skip(2 * chars));
      }
    }
    std::uint8_t chars = 0;
    TDS_TRY_SET(chars, r.u8());
    std::string_view name;
    // The name has at most 255 units (510 bytes), so the view is bounded. It is copied into
    // column.name before scratch_ can be reused.
    TDS_TRY_SET(name, r.view(2u * chars, scratch_));
    append_utf8_from_utf16le(column.name, name);
    const bool narrow_text = t == kBigVarChr || t == kBigChar || t == kText;
    // decoders_ stays index-aligned with columns_. Only single-byte text types get a decoder from
    // their collation, and every other column gets null, which read_value never dereferences.
    decoders_.push_back(narrow_text ? &decoder_for(column.type.collation) : nullptr);
    columns_.push_back(std::move(column));
  }
  row_.assign(columns_.size(), TdsValue{});
  // A row object keeps one member per name, the later column's.
  hidden_.assign(columns_.size(), 0);
  std::unordered_set<std::string_view> later;
  // Walking backwards, a name is first inserted at its last column, and any earlier duplicate is
  // hidden. For columns id, name, id: i=2 inserts id, i=1 inserts name, and i=0 fails, so
  // hidden_[0] = 1. The views stay valid because columns_ is not changed here.
  for (std::size_t i = columns_.size(); i-- > 0;) {
    if (!later.insert(columns_[i].name).second) hidden_[i] = 1;
  }
  return {};
}

}  // namespace velloran::tds
