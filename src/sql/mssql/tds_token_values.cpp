// ROW and NBCROW: one value per column, decoded by the column's type, with
// the long types read in chunks (PLP), the row within its limits; RETURNVALUE,
// read past.
#include <bit>
#include <initializer_list>

#include "sql/mssql/tds_token_reader.hpp"
#include "sql/mssql/tds_tokens.hpp"

namespace velloran::tds {
namespace {

// A PLP total with all bits set marks a null. The next value means no total is announced, so only
// the zero-length chunk marks the end.
constexpr std::uint64_t kPlpNull = 0xFFFFFFFFFFFFFFFFull;
constexpr std::uint64_t kPlpUnknownLength = 0xFFFFFFFFFFFFFFFEull;

// Bytes of a time(n) value for its scale.
int time_length(std::uint8_t scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

// Called with 9 - scale, and read_type_info keeps scale at 7 or below, so n is 2 to 9 and the
// product stays far below overflow.
std::uint64_t pow10(int n) {
  std::uint64_t v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

constexpr std::int64_t kDays1900To1970 = -25567;   // 1900-01-01 counted from 1970-01-01
constexpr std::int64_t kDays0001To1970 = -719162;  // 0001-01-01 counted from 1970-01-01
// 86,400 seconds times 10^9 nanoseconds.
constexpr std::uint64_t kNanosPerDay = 86'400'000'000'000ull;

// A value's room that is kept from one row to the next; longer ones are
// given back, so that long values in turn in many columns never add up.
constexpr std::size_t kKeptValueRoom = 64 * 1024;

// Swapping with an empty string frees the capacity, which clear() alone would keep.
void let_go(std::string& s) { std::string().swap(s); }

}  // namespace

// Called between rows: buffers grown past kKeptValueRoom are freed, and smaller ones are kept for
// reuse.
void TokenDecoder::release_row() {
  for (TdsValue& v : row_) {
    if (v.data.capacity() > kKeptValueRoom) let_go(v.data);
  }
  if (scratch_.capacity() > kKeptValueRoom) let_go(scratch_);
}

// Frees every value buffer and scratch_ and zeroes the row counters, so an oversized row keeps
// none of its memory.
void TokenDecoder::give_up_row() {
  for (TdsValue& v : row_) let_go(v.data);
  let_go(scratch_);
  row_held_ = 0;
  row_json_ = 0;
}

// The fewest JSON bytes that n wire bytes of the current wire_ kind can become. For example, 10
// bytes as base64 give 4 quads, so 16 characters. Huge n returns kNoLimit instead of overflowing
// the multiplication.
std::uint64_t TokenDecoder::least_json(std::uint64_t n) const {
  switch (wire_) {
    case Wire::bytes: {
      // Base64: four characters for every three bytes or fewer.
      const std::uint64_t quads = n / 3 + (n % 3 != 0 ? 1 : 0);
      if (quads > kNoLimit / 4) return kNoLimit;
      return quads * 4;
    }
    case Wire::utf16: return n / 2;  // one UTF-8 byte or more for each code unit
    case Wire::text: break;          // one UTF-8 byte or more for each byte
  }
  return n;
}

// null_bitmap is true for NBCROW. It reads (n+7)/8 bitmap bytes, and bit i%8 of byte i/8 set means
// column i is null and sends no bytes.
std::expected<void, TdsError> TokenDecoder::read_row(bool null_bitmap) {
  Reader& r = *reader_;
  const std::size_t n = columns_.size();
  // No columns means either no COLMETADATA yet or the 0xFFFF "no metadata" count.
  if (n == 0) return malformed("the server sent a row before its columns");
  release_row();
  row_held_ = 0;
  row_json_ = 0;
  std::string bitmap;
  if (null_bitmap) TDS_TRY(r.append(bitmap, (n + 7) / 8));
  for (std::size_t i = 0; i < n; ++i) {
    TdsValue& v = row_[i];
    // For example, column 10 is tested at bit 2 of byte 1.
    if (null_bitmap && (static_cast<unsigned char>(bitmap[i / 8]) >> (i % 8) & 1) != 0) {
      v.null = true;
      v.kind = ValueKind::other;
      continue;
    }
    if (hidden_[i] != 0) {
      // Never shown, so never held.
      discarding_ = true;
      // The result is saved and discarding_ cleared before TDS_TRY can return, so a failed read
      // never leaves discarding_ set for later values.
      auto read = read_value(columns_[i].type, i, v);
      discarding_ = false;
      TDS_TRY(read);
      v.null = true;
      v.kind = ValueKind::other;
      continue;
    }
    TDS_TRY(read_value(columns_[i].type, i, v));
  }
  return {};
}

// Reads `length` bytes of a value into `out` (or past them, for a null
// `out`) within the row's limit. A value past the limit is read past too
// before the row is given up: a length longer than the stream then shows as
// the broken stream it is.
std::expected<void, TdsError> TokenDecoder::read_counted(std::uint64_t length, std::string* out) {
  // Nothing is stored or counted when there is no target or the value is being discarded.
  if (out == nullptr || discarding_) return reader_->skip(length);
  // Past the limit the row is freed first, then the bytes are skipped so the stream stays aligned,
  // then the length error is returned.
  if (!row_has_room(length)) {
    give_up_row();
    TDS_TRY(reader_->skip(length));
    return too_long(max_row_bytes_);
  }
  TDS_TRY(reader_->append(*out, length));
  hold(length);
  return {};
}

// A value in chunks; false for a null. Held into `out` while the row has
// room, read past after (or for a null `out`) up to the end the chunks mark.
std::expected<bool, TdsError> TokenDecoder::read_plp(std::string* out) {
  Reader& r = *reader_;
  std::uint64_t total = 0;
  // An eight-byte total comes first, then chunks each led by a four-byte length, ended by a
  // zero-length chunk.
  TDS_TRY_SET(total, r.le<8>());
  if (total == kPlpNull) return false;
  const bool known = total != kPlpUnknownLength;
  bool holding = out != nullptr && !discarding_;
  bool given_up = false;
  auto give_up = [&] {
    give_up_row();
    holding = false;
    given_up = true;
  };
  // With a known total the row is given up before any chunk is read. With an unknown total the
  // check happens chunk by chunk.
  if (holding && known && !row_has_room(total)) give_up();
  std::uint64_t got = 0;
  for (;;) {
    std::uint64_t chunk = 0;
    TDS_TRY_SET(chunk, r.le<4>());
    if (chunk == 0) break;
    // This check keeps got at or below total, so total - got never underflows.
    if (known && chunk > total - got) return malformed("the server sent a value longer than it announced");
    // After giving up, the remaining chunks are skipped rather than stored, so the reader still
    // ends at the terminator.
    if (holding && !row_has_room(chunk)) give_up();
    if (holding) {
      TDS_TRY(r.append(*out, chunk));
      hold(chunk);
    } else {
      TDS_TRY(r.skip(chunk));
    }
    got += chunk;
  }
  // A length mismatch is reported as malformed even when the row was given up, because it wins
  // over the length error.
  if (known && got != total) return malformed("the server sent a value shorter than it announced");
  if (given_up) return too_long(max_row_bytes_);
  return true;
}

// Resets `v` and dispatches on the type token. The lambdas below share the reader, `type` and `v`,
// and each one that reads a value also sets v.kind.
std::expected<void, TdsError> TokenDecoder::read_value(const ColumnType& type, std::size_t column, TdsValue& v) {
  Reader& r = *reader_;
  v.null = false;
  v.data.clear();
  value_wire_ = 0;
  const std::uint8_t t = type.token;

  // The length of a value of a type that carries one byte of length.
  auto byte_length = [&](std::initializer_list<std::uint8_t> allowed) -> std::expected<std::uint8_t, TdsError> {
    // A length byte of zero means null.
    std::uint8_t len = 0;
    TDS_TRY_SET(len, r.u8());
    if (len == 0) return len;
    // Time types keep max_length 0, so they are exempted here; their one allowed length comes from
    // the scale instead.
    if (len > type.max_length && t != kDateN && t != kTimeN && t != kDateTime2N && t != kDateTimeOffsetN) {
      return malformed("the server sent a value longer than its column");
    }
    for (std::uint8_t a : allowed) {
      if (a == len) return len;
    }
    return malformed(fmt::format("the server sent a value of {} bytes for a column of type {}", len, type_name(type)));
  };
  // Sign-extends by width: two bytes FF FF give -1, while one byte FF stays 255.
  auto fixed = [&](int width, std::int64_t& out) -> std::expected<void, TdsError> {
    std::uint64_t raw = 0;
    switch (width) {
      case 1:
        TDS_TRY_SET(raw, r.le<1>());
        out = static_cast<std::int64_t>(raw);
        break;
      case 2:
        TDS_TRY_SET(raw, r.le<2>());
        out = static_cast<std::int16_t>(raw);
        break;
      case 4:
        TDS_TRY_SET(raw, r.le<4>());
        out = static_cast<std::int32_t>(raw);
        break;
      default:
        TDS_TRY_SET(raw, r.le<8>());
        out = static_cast<std::int64_t>(raw);
        break;
    }
    return {};
  };
  // A one-byte integer is unsigned, so it gets kind uint8.
  auto integer = [&](int width) -> std::expected<void, TdsError> {
    v.kind = width == 1   ? ValueKind::uint8
             : width == 2 ? ValueKind::int16
             : width == 4 ? ValueKind::int32
                          : ValueKind::int64;
    return fixed(width, v.integer);
  };
  auto real = [&](int width) -> std::expected<void, TdsError> {
    std::uint64_t raw = 0;
    if (width == 4) {
      TDS_TRY_SET(raw, r.le<4>());
      v.kind = ValueKind::float32;
      v.real32 = std::bit_cast<float>(static_cast<std::uint32_t>(raw));
    } else {
      TDS_TRY_SET(raw, r.le<8>());
      v.kind = ValueKind::float64;
      v.real = std::bit_cast<double>(raw);
    }
    return {};
  };
  // Money is an integer count of ten-thousandths. The eight-byte form sends its high 32 bits
  // first, so high 0 and low 25000 give 2.5.
  auto money = [&](int width) -> std::expected<void, TdsError> {
    v.kind = ValueKind::float64;
    std::uint64_t raw = 0;
    if (width == 4) {
      TDS_TRY_SET(raw, r.le<4>());
      v.real = static_cast<double>(static_cast<std::int32_t>(raw)) / 10000.0;
    } else {
      std::uint64_t high = 0;
      TDS_TRY_SET(high, r.le<4>());
      TDS_TRY_SET(raw, r.le<4>());
      v.real = static_cast<double>(static_cast<std::int64_t>((high << 32) | raw)) / 10000.0;
    }
    return {};
  };
  // smalldatetime counts minutes (1440 per day). datetime counts 1/300-second ticks (25,920,000
  // per day), so time*10^9 stays within 64 bits. For example, time 450 gives 1 s + 500,000,000 ns.
  auto datetime = [&](int width) -> std::expected<void, TdsError> {
    std::uint64_t days = 0;
    std::uint64_t time = 0;
    if (width == 4) {
      v.kind = ValueKind::smalldatetime;
      TDS_TRY_SET(days, r.le<2>());
      TDS_TRY_SET(time, r.le<2>());
      if (time >= 24 * 60) return malformed("the server sent a smalldatetime beyond midnight");
      v.days = kDays1900To1970 + static_cast<std::int64_t>(days);
      v.nanos = time * 60'000'000'000ull;
    } else {
      v.kind = ValueKind::datetime;
      TDS_TRY_SET(days, r.le<4>());
      TDS_TRY_SET(time, r.le<4>());
      if (time >= 300ull * 86'400) return malformed("the server sent a datetime beyond midnight");
      v.days = kDays1900To1970 + static_cast<std::int32_t>(days);
      // Whole seconds, then the fraction of 1/300-second ticks truncated to
      // nanoseconds.
      v.nanos = (time / 300) * 1'000'000'000ull + (time * 1'000'000'000ull / 300) % 1'000'000'000ull;
    }
    return {};
  };
  // The count is in units of 10^-scale seconds. At scale 3, 1500 increments times 10^6 gives 1.5
  // s.
  auto time_part = [&](std::uint8_t scale) -> std::expected<void, TdsError> {
    std::uint64_t increments = 0;
    switch (time_length(scale)) {
      case 3: TDS_TRY_SET(increments, r.le<3>()); break;
      case 4: TDS_TRY_SET(increments, r.le<4>()); break;
      default: TDS_TRY_SET(increments, r.le<5>()); break;
    }
    v.nanos = increments * pow10(9 - scale);
    if (v.nanos >= kNanosPerDay) return malformed("the server sent a time beyond midnight");
    return {};
  };
  // The three-byte count is in days from 0001-01-01.
  auto date_part = [&]() -> std::expected<void, TdsError> {
    std::uint64_t days = 0;
    TDS_TRY_SET(days, r.le<3>());
    v.days = kDays0001To1970 + static_cast<std::int64_t>(days);
    return {};
  };
  auto null = [&]() -> std::expected<void, TdsError> {
    v.null = true;
    v.kind = ValueKind::other;
    return {};
  };
  // Text and bytes of the types with a two-byte length, or in chunks.
  auto var_bytes = [&](std::string* out) -> std::expected<bool, TdsError> {
    if (type.plp) return read_plp(out);
    std::uint64_t len = 0;
    TDS_TRY_SET(len, r.le<2>());
    if (len == 0xFFFF) return false;
    if (len > type.max_length) return malformed("the server sent a value longer than its column");
    TDS_TRY(read_counted(len, out));
    return true;
  };
  // A zero text-pointer length marks a null, and nothing else follows for that value.
  auto text_ptr_bytes = [&](std::string* out) -> std::expected<bool, TdsError> {
    std::uint8_t ptr = 0;
    TDS_TRY_SET(ptr, r.u8());
    if (ptr == 0) return false;
    TDS_TRY(r.skip(ptr + 8ull));  // the text pointer and the timestamp
    std::uint64_t len = 0;
    TDS_TRY_SET(len, r.le<4>());
    TDS_TRY(read_counted(len, out));
    return true;
  };

  switch (t) {
    case kNullType: return null();
    case kInt1: return integer(1);
    case kInt2: return integer(2);
    case kInt4: return integer(4);
    case kInt8: return integer(8);
    case kBit: {
      std::uint8_t b = 0;
      TDS_TRY_SET(b, r.u8());
      v.kind = ValueKind::boolean;
      v.integer = b != 0;
      return {};
    }
    case kFlt4: return real(4);
    case kFlt8: return real(8);
    case kMoney: return money(8);
    case kMoney4: return money(4);
    case kDateTime: return datetime(8);
    case kDateTim4: return datetime(4);
    case kIntN: {
      std::uint8_t len = 0;
      TDS_TRY_SET(len, byte_length({1, 2, 4, 8}));
      return len == 0 ? null() : integer(len);
    }
    case kBitN: {
      std::uint8_t len = 0;
      TDS_TRY_SET(len, byte_length({1}));
      if (len == 0) return null();
      std::uint8_t b = 0;
      TDS_TRY_SET(b, r.u8());
      v.kind = ValueKind::boolean;
      v.integer = b != 0;
      return {};
    }
    case kFltN: {
      std::uint8_t len = 0;
      TDS_TRY_SET(len, byte_length({4, 8}));
      return len == 0 ? null() : real(len);
    }
    case kMoneyN: {
      std::uint8_t len = 0;
      TDS_TRY_SET(len, byte_length({4, 8}));
      return len == 0 ? null() : money(len);
    }
    case kDateTimN: {
      std::uint8_t len = 0;
      TDS_TRY_SET(len, byte_length({4, 8}));
      return len == 0 ? null() : datetime(len);
    }
    case kGuid: {
      std::uint8_t len = 0;
      TDS_TRY_SET(len, byte_length({16}));
      if (len == 0) return null();
      v.kind = ValueKind::guid;
      return r.append(v.data, 16);
    }
    // A sign byte of 0 means negative. The rest is a little-endian magnitude, and `m` is
    // zero-filled so shorter lengths leave the high bytes 0; length 5 carries 4 magnitude bytes.
    case kDecimalN:
    case kNumericN: {
      std::uint8_t len = 0;
      TDS_TRY_SET(len, byte_length({5, 9, 13, 17}));
      if (len == 0) return null();
      std::uint8_t sign = 0;
      TDS_TRY_SET(sign, r.u8());
      unsigned char m[16] = {};
      TDS_TRY(r.read(m, len - 1u));
      v.kind = ValueKind::decimal;
      v.negative = sign == 0;
      v.scale = type.scale;
      v.magnitude_low = get_le(m, 8);
      v.magnitude_high = get_le(m + 8, 8);
      return {};
    }
    case kDateN: {
      std::uint8_t len = 0;
      TDS_TRY_SET(len, byte_length({3}));
      if (len == 0) return null();
      v.kind = ValueKind::date;
      v.nanos = 0;
      return date_part();
    }
    case kTimeN: {
      const auto tl = static_cast<std::uint8_t>(time_length(type.scale));
      std::uint8_t len = 0;
      TDS_TRY_SET(len, byte_length({tl}));
      if (len == 0) return null();
      v.kind = ValueKind::time;
      v.days = 0;
      return time_part(type.scale);
    }
    case kDateTime2N: {
      // On the wire the time comes before the three date bytes.
      const auto tl = static_cast<std::uint8_t>(time_length(type.scale) + 3);
      std::uint8_t len = 0;
      TDS_TRY_SET(len, byte_length({tl}));
      if (len == 0) return null();
      v.kind = ValueKind::datetime2;
      TDS_TRY(time_part(type.scale));
      return date_part();
    }
    case kDateTimeOffsetN: {
      // The length is the time bytes, plus three date bytes, plus a two-byte offset in minutes.
      const auto tl = static_cast<std::uint8_t>(time_length(type.scale) + 5);
      std::uint8_t len = 0;
      TDS_TRY_SET(len, byte_length({tl}));
      if (len == 0) return null();
      v.kind = ValueKind::datetimeoffset;
      TDS_TRY(time_part(type.scale));
      TDS_TRY(date_part());
      std::uint64_t offset = 0;
      TDS_TRY_SET(offset, r.le<2>());
      v.offset_minutes = static_cast<std::int16_t>(offset);
      return {};
    }
    case kBigVarBin:
    case kBigBinary: {
      // wire_ makes least_json count these bytes as base64.
      wire_ = Wire::bytes;
      bool present = false;
      TDS_TRY_SET(present, var_bytes(&v.data));
      if (!present) return null();
      v.kind = ValueKind::bytes;
      return {};
    }
    case kImage: {
      wire_ = Wire::bytes;
      bool present = false;
      TDS_TRY_SET(present, text_ptr_bytes(&v.data));
      if (!present) return null();
      v.kind = ValueKind::bytes;
      return {};
    }
    case kBigVarChr:
    case kBigChar:
    case kText:
    case kNVarChar:
    case kNChar:
    case kNText: {
      scratch_.clear();
      const bool utf16 = t == kNVarChar || t == kNChar || t == kNText;
      wire_ = utf16 ? Wire::utf16 : Wire::text;
      // read_counted and read_plp count wire bytes; these saved totals let the converted size
      // replace that count below.
      const std::uint64_t held_before = row_held_;
      const std::uint64_t json_before = row_json_;
      bool present = false;
      if (t == kText || t == kNText) {
        TDS_TRY_SET(present, text_ptr_bytes(&scratch_));
      } else {
        TDS_TRY_SET(present, var_bytes(&scratch_));
      }
      if (!present) return null();
      v.kind = ValueKind::text;
      // Discarded text was read into scratch_ only to advance the stream. This also returns before
      // decoders_[column] is used with the placeholder column 0 that read_return_value passes.
      if (discarding_) return {};
      if (utf16) {
        append_utf8_from_utf16le(v.data, scratch_);
      } else {
        decoders_[column]->decode(scratch_, v.data);
      }
      // The row holds the text now, not its bytes on the wire.
      row_held_ = held_before + v.data.size();
      row_json_ = json_before + v.data.size();
      // The check comes after conversion because UTF-8 can outgrow the wire bytes; one single-byte
      // character may become two.
      if (row_held_ > max_row_bytes_ || row_json_ > max_row_json_) {
        give_up_row();
        return too_long(max_row_bytes_);
      }
      return {};
    }
    case kXml:
    case kUdt: {
      bool present = false;
      // XML and UDT values are read past, never stored.
      TDS_TRY_SET(present, var_bytes(nullptr));
      if (!present) return null();
      v.kind = ValueKind::other;
      return {};
    }
    case kSsVariant: {
      // A four-byte length, where 0 marks a null; the whole value is skipped.
      std::uint64_t len = 0;
      TDS_TRY_SET(len, r.le<4>());
      if (len == 0) return null();
      TDS_TRY(r.skip(len));
      v.kind = ValueKind::other;
      return {};
    }
    default: return malformed(fmt::format("the server sent a value of the unknown type 0x{:02X}", t));
  }
}

// Steps over the ordinal, name, status, user type and flags, then over the type information and
// value. discarding_ keeps the value from counting against, or freeing, the current row.
std::expected<void, TdsError> TokenDecoder::read_return_value() {
  Reader& r = *reader_;
  TDS_TRY(r.skip(2));  // the ordinal
  std::uint8_t chars = 0;
  TDS_TRY_SET(chars, r.u8());
  TDS_TRY(r.skip(2ull * chars + 1 + 4 + 2));  // name, status, user type, flags
  ColumnType type;
  TDS_TRY(read_type_info(type));
  // Nothing of it is kept, so nothing of it is held.
  discarding_ = true;
  TdsValue ignored;
  auto read = read_value(type, 0, ignored);
  discarding_ = false;
  return read;
}

}  // namespace velloran::tds
