/*
 * Builds TDS token streams byte by byte for tests and reads type info and values back out of them.
 * Type factories fill a Type with a token, length, precision, scale and collation, and
 * Type::type_info writes that metadata. encode_value turns a Value into wire bytes for a given
 * Type, using scalar_bytes for numbers, money, GUIDs and dates, string_payload for text and
 * binary, and plp_bytes for chunked large values. Tokens appends every token to bytes_. columns()
 * stores the column list that row() and nbc_row() use afterwards, so it has to be called before
 * any rows are added. Reader, read_type_info and read_value parse bytes back and throw
 * std::out_of_range when the input runs short.
 */
#include "support/tds_tokens.hpp"

#include <iconv.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "util/unicode.hpp"

namespace velloran::testing::tds {
namespace {

// Every malformed input in the builder ends up here as std::invalid_argument. Because it is
// [[noreturn]], helpers such as binary_of can end on a call to it without a return statement.
[[noreturn]] void bad(std::string_view what) { throw std::invalid_argument("TDS token builder: " + std::string(what)); }

using U128 = unsigned __int128;

// Days from 0001-01-01 in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is treated as starting in March, so January and February count toward the previous
  // year and a leap day is always the last day of that year.
  y -= m <= 2;
  // This is floor division by 400, so negative years still land in the correct 400-year era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Gives the day of the year counted from March 1. March 1 gives (153*0+2)/5 = 0, and January 1
  // gives (153*10+2)/5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Subtracting 719468 gives days since 1970-01-01, and adding 719162 moves the base back to
  // 0001-01-01. For 1970-01-01 the sum before the shift is 584388+135080 = 719468, so the result
  // is 719162. For 0001-01-01 the result is 306-719468+719162 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468 + 719162;  // 719162: 0001-01-01 .. 1970-01-01
}
// This is the base that the datetime and smalldatetime day counts are measured from.
constexpr std::int64_t kDays1900 = 693595;  // 1900-01-01 counted from 0001-01-01

// Holds the result of parse_date_time. The date and the time of day are kept apart so that each
// encoder can combine them at its own resolution.
struct Parts {
  std::int64_t days = 0;     // since 0001-01-01
  std::int64_t seconds = 0;  // of the day
  std::uint32_t nanos = 0;
  std::string fraction;  // the fraction's digits as written
  bool has_offset = false;
  int offset_minutes = 0;
};

// Reads exactly n decimal digits starting at pos and leaves pos just after them. It throws if
// fewer than n characters remain or if any of them is not a digit, so "0042" with n=4 gives 42. No
// range check is applied to the value.
unsigned digits(std::string_view s, std::size_t& pos, std::size_t n) {
  if (pos + n > s.size()) bad("date or time too short: " + std::string(s));
  unsigned v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos++];
    if (c < '0' || c > '9') bad("not a digit in: " + std::string(s));
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// Consumes one required separator character or throws. pos moves only when the character matches.
void expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) bad("unexpected text in: " + std::string(s));
  ++pos;
}

// Parses HH:MM with optional :SS and an optional .fraction. Hours and minutes are not
// range-checked, so "25:00" gives 90000 seconds.
void parse_time(std::string_view s, std::size_t& pos, Parts& p) {
  const unsigned h = digits(s, pos, 2);
  expect(s, pos, ':');
  const unsigned m = digits(s, pos, 2);
  unsigned sec = 0;
  // Seconds are optional. "10:30" and "10:30:00" produce the same result.
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    sec = digits(s, pos, 2);
  }
  p.seconds = h * 3600 + m * 60 + sec;
  // The fraction may have zero to nine digits. A bare "." leaves the fraction empty and nanos at
  // 0.
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') p.fraction += s[pos++];
    if (p.fraction.size() > 9) bad("fraction longer than 9 digits");
    // Right-pads to nine digits so that stoul yields nanoseconds directly: ".5" becomes
    // "500000000", which is 500,000,000 ns.
    std::string nine = p.fraction + std::string(9 - p.fraction.size(), '0');
    p.nanos = static_cast<std::uint32_t>(std::stoul(nine));
  }
}

// Spaces before the offset are skipped. If the text ends after them, has_offset stays false and
// offset_minutes stays 0.
void parse_offset(std::string_view s, std::size_t& pos, Parts& p) {
  while (pos < s.size() && s[pos] == ' ') ++pos;
  if (pos == s.size()) return;
  p.has_offset = true;
  // "Z" sets has_offset while the offset stays 0 minutes.
  if (s[pos] == 'Z') {
    ++pos;
    return;
  }
  const char sign = s[pos++];
  if (sign != '+' && sign != '-') bad("offset expected in: " + std::string(s));
  const unsigned h = digits(s, pos, 2);
  expect(s, pos, ':');
  const unsigned m = digits(s, pos, 2);
  // "+05:30" gives 330 and "-05:30" gives -330. The sign applies to both hours and minutes.
  p.offset_minutes = static_cast<int>(h * 60 + m) * (sign == '-' ? -1 : 1);
}

// With date_needed the text starts with YYYY-MM-DD, and a time may follow after a space or "T"
// only when time_allowed. Without date_needed the text is a bare time. Either form may end in an
// offset, and anything left over throws.
Parts parse_date_time(std::string_view s, bool date_needed, bool time_allowed) {
  Parts p;
  std::size_t pos = 0;
  if (date_needed) {
    const unsigned y = digits(s, pos, 4);
    expect(s, pos, '-');
    const unsigned m = digits(s, pos, 2);
    expect(s, pos, '-');
    const unsigned d = digits(s, pos, 2);
    p.days = days_from_civil(y, m, d);
    // When time is not allowed, a trailing " 10:00" is read as an offset by parse_offset and
    // rejected there.
    if (pos < s.size() && time_allowed && (s[pos] == ' ' || s[pos] == 'T')) {
      ++pos;
      parse_time(s, pos, p);
    }
  } else {
    parse_time(s, pos, p);
  }
  parse_offset(s, pos, p);
  if (pos != s.size()) bad("unexpected text in: " + std::string(s));
  return p;
}

// Callers pass at most 9, so the product stays within int64.
std::int64_t pow10(unsigned n) {
  std::int64_t v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

// Maps a time scale to its byte width: scales 0–2 take 3 bytes, 3–4 take 4 bytes, and 5–7 take 5
// bytes.
std::size_t time_bytes(std::uint8_t scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

// Writes the low n bytes of v, least significant first. Any higher bytes are dropped, which is how
// signed integers end up as their two's-complement low bytes.
void put_le(std::string& out, U128 v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    out += static_cast<char>(static_cast<std::uint8_t>(v & 0xFF));
    v >>= 8;
  }
}

// Increments of 10^-scale seconds since midnight.
std::uint64_t time_units(const Parts& p, std::uint8_t scale) {
  // Extra fraction digits are truncated, not rounded. At scale 3, 1.5 s gives 1*1000 +
  // 500000000/1000000 = 1500.
  return static_cast<std::uint64_t>(p.seconds * pow10(scale) + p.nanos / pow10(9 - scale));
}

// A decimal text (or integer) as an integer of `scale` fraction digits.
std::pair<bool, U128> scaled_decimal(const Value& value, unsigned scale) {
  // Returns the sign and the magnitude separately, so the caller decides how to encode negatives.
  if (value.kind() == Value::Kind::integer) {
    const std::int64_t i = value.integer();
    const bool negative = i < 0;
    // Negating i+1 and then adding one avoids overflow for the least int64 value.
    U128 v = negative ? static_cast<U128>(-(i + 1)) + 1 : static_cast<U128>(i);
    for (unsigned k = 0; k < scale; ++k) v *= 10;
    return {negative, v};
  }
  if (value.kind() != Value::Kind::text) bad("a decimal value is a text such as \"12.50\" or an integer");
  // The pointer keeps the whole original text, including its sign, for the error messages below.
  const std::string* s = &value.str();
  std::string_view t = *s;
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  U128 v = 0;
  std::size_t fraction = 0;
  bool point = false;
  bool any = false;
  for (char c : t) {
    // Only the first point is accepted. A second one reaches the digit check and throws.
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') bad("not a decimal: " + *s);
    // Fraction digits beyond the scale throw rather than being rounded away.
    if (point && ++fraction > scale) bad("more fraction digits than the scale: " + *s);
    v = v * 10 + static_cast<unsigned>(c - '0');
    any = true;
  }
  // Rejects texts with no digits at all, such as "", "-" or ".".
  if (!any) bad("not a decimal: " + *s);
  // Pads the missing fraction digits: "12.5" at scale 2 reads as 125 and becomes 1250.
  for (; fraction < scale; ++fraction) v *= 10;
  return {negative, v};
}

std::int64_t money_units(const Value& value) {
  // A number is rounded to four decimal places, so 1.23456 gives 12345.6, which rounds to 12346.
  if (value.kind() == Value::Kind::number) return std::llround(value.number() * 10000.0);
  const auto [negative, v] = scaled_decimal(value, 4);
  // Negated as unsigned: the least amount (-922337203685477.5808) has no
  // positive counterpart.
  const auto u = static_cast<std::uint64_t>(v);
  // Unsigned negation wraps, so the cast back gives the two's-complement value.
  return static_cast<std::int64_t>(negative ? 0 - u : u);
}

// Converts UTF-8 text to the collation's code page with iconv. The name "UTF-8" skips the
// conversion entirely.
std::string to_code_page(std::string_view utf8, const std::string& code_page) {
  if (code_page == "UTF-8") return std::string(utf8);
  iconv_t cd = ::iconv_open(code_page.c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) bad("unknown code page " + code_page);
  // The output buffer is sized at four bytes per input byte plus 16. out_left tracks the space
  // that remains unused.
  std::string out(utf8.size() * 4 + 16, '\0');
  // iconv's input parameter is char**, so the const is cast away, but the input is not written.
  char* in_p = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* out_p = out.data();
  std::size_t out_left = out.size();
  const std::size_t r = ::iconv(cd, &in_p, &in_left, &out_p, &out_left);
  ::iconv_close(cd);
  if (r == static_cast<std::size_t>(-1)) bad("text not representable in " + code_page);
  // Trims the unused tail of the buffer, leaving only the converted bytes.
  out.resize(out.size() - out_left);
  return out;
}

// Returns a reference to the value's own string, so no copy is made.
const std::string& text_of(const Value& value, std::string_view what) {
  if (value.kind() != Value::Kind::text) bad(std::string(what) + " needs a text value");
  return value.str();
}

std::string binary_of(const Value& value) {
  // A text value is taken as the raw bytes of its UTF-8 form.
  if (value.kind() == Value::Kind::bytes || value.kind() == Value::Kind::text) return value.str();
  bad("a binary value is Bytes{...} or a text");
}

std::int64_t integer_of(const Value& value) {
  // Booleans are accepted and read through integer().
  if (value.kind() == Value::Kind::integer || value.kind() == Value::Kind::boolean) return value.integer();
  bad("an integer value expected");
}

double double_of(const Value& value) {
  if (value.kind() == Value::Kind::number) return value.number();
  // Integers are widened to double, so float columns also take integer values.
  if (value.kind() == Value::Kind::integer) return static_cast<double>(value.integer());
  bad("a number value expected");
}

// Dashes are removed from anywhere in the text. Only the count of remaining digits is checked, and
// then each pair is parsed with stoi in base 16.
std::string guid_bytes(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (c != '-') hex += c;
  }
  if (hex.size() != 32) bad("a GUID has 32 hexadecimal digits: " + text);
  std::string raw;
  for (std::size_t i = 0; i < 32; i += 2) raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  std::string out;
  // The first four bytes are reversed and the next two pairs are swapped, while the last eight
  // bytes keep their written order. For example, "00112233-4455-6677-8899-aabbccddeeff" starts
  // with 33 22 11 00 55 44 77 66 88 99.
  for (int i : {3, 2, 1, 0, 5, 4, 7, 6}) out += raw[static_cast<std::size_t>(i)];
  out += raw.substr(8);
  return out;
}

// The fixed-width bytes of a value of a fixed or BYTELEN type, without a prefix.
std::string scalar_bytes(std::uint8_t token, std::uint32_t length, const Type& type, const Value& value) {
  // length is 0 for the fixed types, because encode_value passes 0 for them. For the N types it is
  // the width from the Type, which selects between forms such as 4- and 8-byte floats.
  std::string out;
  switch (token) {
    case kInt1:
    case kInt2:
    case kInt4:
    case kInt8:
      // The value is cast to uint64 and cut to the token's width, so -1 as Int2 becomes FF FF.
      // Out-of-range values are truncated silently.
      put_le(out, static_cast<U128>(static_cast<std::uint64_t>(integer_of(value))),
             token == kInt1   ? 1
             : token == kInt2 ? 2
             : token == kInt4 ? 4
                              : 8);
      return out;
    case kIntN: put_le(out, static_cast<U128>(static_cast<std::uint64_t>(integer_of(value))), length); return out;
    case kBit:
    // Any nonzero value is written as 1.
    case kBitN: put_u8(out, integer_of(value) != 0 ? 1 : 0); return out;
    case kFloat4:
    case kFloat8:
    case kFloatN: {
      const double d = double_of(value);
      // A FloatN of any length other than 4 is written as an 8-byte double.
      if ((token == kFloat4) || (token == kFloatN && length == 4)) {
        const float f = static_cast<float>(d);
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        put_u32(out, bits);
      } else {
        std::uint64_t bits;
        std::memcpy(&bits, &d, 8);
        put_u64(out, bits);
      }
      return out;
    }
    case kMoney:
    case kMoney4:
    case kMoneyN: {
      const std::int64_t units = money_units(value);
      // The 4-byte form keeps only the low 32 bits of the unit count, read as int32.
      if (token == kMoney4 || (token == kMoneyN && length == 4)) {
        put_u32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(units)));
      } else {
        // The 8-byte form writes the high 32 bits first and then the low 32 bits, each
        // little-endian. Units 0x100000002 give 01 00 00 00 02 00 00 00.
        put_u32(out, static_cast<std::uint32_t>(static_cast<std::uint64_t>(units) >> 32));
        put_u32(out, static_cast<std::uint32_t>(static_cast<std::uint64_t>(units)));
      }
      return out;
    }
    case kDatetime:
    case kDatetime4:
    case kDatetimeN: {
      const Parts p = parse_date_time(text_of(value, "a datetime"), true, true);
      // Days before the 1900 base come out negative and are written as two's complement.
      std::int64_t days = p.days - kDays1900;
      if (token == kDatetime4 || (token == kDatetimeN && length == 4)) {
        // The smalldatetime form is a 16-bit day count followed by minutes of the day. Seconds are
        // truncated by the division.
        put_u16(out, static_cast<std::uint16_t>(days));
        put_u16(out, static_cast<std::uint16_t>(p.seconds / 60));
      } else {
        // Ticks are 1/300 s, and the fraction is rounded to the nearest tick. When 23:59:59.999
        // rounds up, 86399*300+300 reaches a full day, so the time rolls over to tick 0 of the
        // next day.
        std::int64_t ticks = p.seconds * 300 + std::llround(static_cast<double>(p.nanos) * 300.0 / 1e9);
        if (ticks >= 300LL * 86400) {
          ticks -= 300LL * 86400;
          ++days;
        }
        put_u32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(days)));
        put_u32(out, static_cast<std::uint32_t>(ticks));
      }
      return out;
    }
    case kGuid: return guid_bytes(text_of(value, "a uniqueidentifier"));
    case kDecimalN:
    case kNumericN: {
      const auto [negative, v] = scaled_decimal(value, type.scale);
      // The sign byte is 1 for positive and 0 for negative. It is followed by length-1 bytes of
      // magnitude. For decimal(5,2), "12.5" gives length 5 and the bytes 01 E2 04 00 00.
      put_u8(out, negative ? 0 : 1);
      put_le(out, v, length - 1);
      return out;
    }
    case kDateN: {
      const Parts p = parse_date_time(text_of(value, "a date"), true, false);
      // The day count from 0001-01-01 is written in three little-endian bytes.
      put_le(out, static_cast<U128>(p.days), 3);
      return out;
    }
    case kTimeN: {
      const Parts p = parse_date_time(text_of(value, "a time"), false, false);
      put_le(out, time_units(p, type.scale), time_bytes(type.scale));
      return out;
    }
    case kDatetime2N:
    case kDatetimeOffsetN: {
      const Parts p = parse_date_time(text_of(value, "a datetime2"), true, true);
      const std::int64_t per_day = 86400 * pow10(type.scale);
      // total counts 10^-scale units since 0001-01-01 00:00.
      std::int64_t total = p.days * per_day + static_cast<std::int64_t>(time_units(p, type.scale));
      // Subtracting the offset stores the UTC instant. At scale 0, "0001-01-02 01:00 +02:00" gives
      // 86400+3600-7200 = 82800, so the day is 0 and the time is 82800. The datetime2 path parses
      // an offset but ignores it.
      if (token == kDatetimeOffsetN) total -= static_cast<std::int64_t>(p.offset_minutes) * 60 * pow10(type.scale);
      // The time of day is written before the day count.
      put_le(out, static_cast<U128>(total % per_day), time_bytes(type.scale));
      put_le(out, static_cast<U128>(total / per_day), 3);
      if (token == kDatetimeOffsetN)
        put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(p.offset_minutes)));
      return out;
    }
    default: bad("no scalar encoding for this type");
  }
}

// Gives the wire width of a type that never has a length prefix. The size_t maximum marks every
// other token, and both Type::fixed and read_value rely on that sentinel.
std::size_t fixed_width(std::uint8_t token) {
  switch (token) {
    case kNull: return 0;
    case kInt1:
    case kBit: return 1;
    case kInt2: return 2;
    case kInt4:
    case kDatetime4:
    case kFloat4:
    case kMoney4: return 4;
    case kMoney:
    case kDatetime:
    case kFloat8:
    case kInt8: return 8;
    default: return std::numeric_limits<std::size_t>::max();
  }
}

// Precisions 1–9 take 4 magnitude bytes, 10–19 take 8, 20–28 take 12, and 29–38 take 16.
std::size_t decimal_bytes(std::uint8_t precision) {
  return precision <= 9 ? 4 : precision <= 19 ? 8 : precision <= 28 ? 12 : 16;
}

bool is_char(std::uint8_t t) { return t == kBigChar || t == kBigVarChar || t == kText; }
// xml counts as an nchar type, so its text is sent as UTF-16.
bool is_nchar(std::uint8_t t) { return t == kNChar || t == kNVarChar || t == kNText || t == kXml; }

// The payload of a string-like value: text in its encoding, or bytes.
std::string string_payload(const Type& type, const Value& value) {
  // Char types read the code page from the collation, which the factories always set.
  if (is_char(type.token)) return to_code_page(text_of(value, "a char column"), type.collation->code_page);
  if (is_nchar(type.token)) return utf16le(text_of(value, "an nchar column"));
  return binary_of(value);
}

// Writes the total length, or the unknown-length marker when that option is set. After it come
// pieces of at most plp.chunk bytes, each with a u32 length, and a zero length ends the value. A
// 5-byte payload with chunk 2 gives a total of 5, chunks of 2, 2 and 1, and then 0.
std::string plp_bytes(std::string_view payload, const PlpOptions& plp) {
  std::string out;
  put_u64(out, plp.unknown_length ? 0xFFFFFFFFFFFFFFFEULL : payload.size());
  // Chunk 0 means one piece holding the whole payload. The max keeps the step nonzero.
  const std::size_t chunk = plp.chunk == 0 ? std::max<std::size_t>(payload.size(), 1) : plp.chunk;
  // An empty payload writes no pieces, only the total length and the terminator.
  for (std::size_t at = 0; at < payload.size(); at += chunk) {
    const std::string_view piece = payload.substr(at, chunk);
    put_u32(out, static_cast<std::uint32_t>(piece.size()));
    out += piece;
  }
  put_u32(out, 0);
  return out;
}

// A variant body holds the base type token, the count of property bytes, the properties and then
// the data. The whole body is prefixed with its u32 length.
std::string variant_bytes(const Value& value) {
  std::string body;
  switch (value.kind()) {
    case Value::Kind::boolean: body = {static_cast<char>(kBit), 0, static_cast<char>(value.integer())}; break;
    case Value::Kind::integer: {
      const std::int64_t i = value.integer();
      // Integers that fit in int32 are sent as int4 and all others as int8.
      const bool small = i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max();
      put_u8(body, small ? kInt4 : kInt8);
      put_u8(body, 0);
      put_le(body, static_cast<U128>(static_cast<std::uint64_t>(i)), small ? 4 : 8);
      break;
    }
    case Value::Kind::number:
      put_u8(body, kFloat8);
      put_u8(body, 0);
      body += scalar_bytes(kFloat8, 8, Type::float_(), value);
      break;
    case Value::Kind::text:
      put_u8(body, kNVarChar);
      // Text has seven property bytes: the five collation bytes followed by the two-byte maximum
      // length.
      put_u8(body, 7);
      body += Collation::latin1().bytes();
      put_u16(body, 8000);
      body += utf16le(value.str());
      break;
    case Value::Kind::bytes:
      put_u8(body, kBigVarBinary);
      // Binary has two property bytes: only the maximum length.
      put_u8(body, 2);
      put_u16(body, 8000);
      body += value.str();
      break;
    default: bad("no sql_variant form for this value");
  }
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

}  // namespace

// ---- little-endian helpers and text ----

void put_u8(std::string& out, std::uint8_t v) { out += static_cast<char>(v); }
// Every multi-byte helper writes little-endian by splitting into halves, low half first.
void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put_u32(std::string& out, std::uint32_t v) {
  put_u16(out, static_cast<std::uint16_t>(v));
  put_u16(out, static_cast<std::uint16_t>(v >> 16));
}
void put_u64(std::string& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v));
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
}

std::string utf16le(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    // Code points from U+10000 up become surrogate pairs. U+1F600 leaves 0xF600 after the
    // subtraction, which gives D83D DE00.
    char32_t c = next_code_point(utf8, pos);
    if (c >= 0x10000) {
      c -= 0x10000;
      put_u16(out, static_cast<std::uint16_t>(0xD800 + (c >> 10)));
      put_u16(out, static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      put_u16(out, static_cast<std::uint16_t>(c));
    }
  }
  return out;
}

// Paired surrogates are joined into one code point, and any unpaired surrogate becomes U+FFFD. A
// trailing odd byte is never read.
std::string from_utf16le(std::string_view bytes) {
  std::string out;
  const auto unit = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<std::uint8_t>(bytes[i]) | (static_cast<std::uint8_t>(bytes[i + 1]) << 8));
  };
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t c = unit(i);
    // i+3 < size ensures that the second unit is inside the input before it is read.
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

void put_b_varchar(std::string& out, std::string_view utf8) {
  // The one-byte count is in UTF-16 code units, not bytes, so a surrogate pair counts as 2.
  const std::string u = utf16le(utf8);
  put_u8(out, static_cast<std::uint8_t>(u.size() / 2));
  out += u;
}

void put_us_varchar(std::string& out, std::string_view utf8) {
  const std::string u = utf16le(utf8);
  // Same as put_b_varchar, but the unit count is two bytes.
  put_u16(out, static_cast<std::uint16_t>(u.size() / 2));
  out += u;
}

// ---- collations ----

std::string Collation::bytes() const {
  // The five collation bytes on the wire are the 32-bit info followed by the sort id.
  std::string out;
  put_u32(out, info);
  put_u8(out, sort_id);
  return out;
}

Collation Collation::latin1() { return {}; }
Collation Collation::windows(std::uint32_t lcid, std::string cp, std::uint32_t flags) {
  // The info word is the LCID ORed with the flags, and the sort id is 0. The code page is used
  // only locally, by to_code_page.
  return Collation{lcid | flags, 0, std::move(cp)};
}
Collation Collation::cyrillic() { return windows(0x0419, "CP1251"); }
Collation Collation::greek() { return windows(0x0408, "CP1253"); }
Collation Collation::japanese() { return windows(0x0411, "CP932"); }
Collation Collation::chinese_prc() { return windows(0x0804, "CP936"); }
Collation Collation::korean() { return windows(0x0412, "CP949"); }
Collation Collation::utf8() { return windows(0x0409, "UTF-8", 0x24D00000); }

// ---- types ----

namespace {
// Any field that is not set keeps the default from Type.
Type simple(std::uint8_t token, std::uint32_t length = 0) {
  Type t;
  t.token = token;
  t.length = length;
  return t;
}
Type with_collation(std::uint8_t token, std::uint32_t length, Collation c) {
  Type t = simple(token, length);
  t.collation = std::move(c);
  return t;
}
Type scaled(std::uint8_t token, std::uint8_t scale) {
  // time, datetime2 and datetimeoffset accept scales 0 to 7. This bound also keeps pow10 small in
  // the encoders.
  if (scale > 7) bad("a time scale is 0 to 7");
  Type t = simple(token);
  t.scale = scale;
  return t;
}
Type decimal_type(std::uint8_t token, std::uint8_t precision, std::uint8_t scale) {
  if (precision < 1 || precision > 38 || scale > precision) bad("decimal precision 1 to 38, scale at most precision");
  // The length counts the sign byte plus the magnitude bytes. Precision 5 gives 1+4 = 5.
  Type t = simple(token, static_cast<std::uint32_t>(1 + decimal_bytes(precision)));
  t.precision = precision;
  t.scale = scale;
  return t;
}
}  // namespace

Type Type::null_type() { return simple(kNull); }
Type Type::tinyint() { return simple(kInt1); }
Type Type::smallint() { return simple(kInt2); }
Type Type::int_() { return simple(kInt4); }
Type Type::bigint() { return simple(kInt8); }
Type Type::intn(std::uint8_t bytes) { return simple(kIntN, bytes); }
Type Type::bit() { return simple(kBit); }
Type Type::bitn() { return simple(kBitN, 1); }
Type Type::real() { return simple(kFloat4); }
Type Type::float_() { return simple(kFloat8); }
Type Type::floatn(std::uint8_t bytes) { return simple(kFloatN, bytes); }
Type Type::money() { return simple(kMoney); }
Type Type::smallmoney() { return simple(kMoney4); }
Type Type::moneyn(std::uint8_t bytes) { return simple(kMoneyN, bytes); }
Type Type::datetime() { return simple(kDatetime); }
Type Type::smalldatetime() { return simple(kDatetime4); }
Type Type::datetimen(std::uint8_t bytes) { return simple(kDatetimeN, bytes); }
Type Type::decimal(std::uint8_t p, std::uint8_t s) { return decimal_type(kDecimalN, p, s); }
Type Type::numeric(std::uint8_t p, std::uint8_t s) { return decimal_type(kNumericN, p, s); }
Type Type::uniqueidentifier() { return simple(kGuid, 16); }
Type Type::date() { return simple(kDateN); }
Type Type::time(std::uint8_t scale) { return scaled(kTimeN, scale); }
Type Type::datetime2(std::uint8_t scale) { return scaled(kDatetime2N, scale); }
Type Type::datetimeoffset(std::uint8_t scale) { return scaled(kDatetimeOffsetN, scale); }
Type Type::char_(std::uint16_t n, Collation c) { return with_collation(kBigChar, n, std::move(c)); }
Type Type::varchar(std::uint16_t n, Collation c) { return with_collation(kBigVarChar, n, std::move(c)); }
// A length of 0xFFFF marks the max variants, which Type::plp treats as chunked.
Type Type::varchar_max(Collation c) { return with_collation(kBigVarChar, 0xFFFF, std::move(c)); }
Type Type::text(Collation c) { return with_collation(kText, 0x7FFFFFFF, std::move(c)); }
// Lengths are in bytes, so each character counts as two.
Type Type::nchar(std::uint16_t chars) { return with_collation(kNChar, chars * 2u, Collation::latin1()); }
Type Type::nvarchar(std::uint16_t chars) { return with_collation(kNVarChar, chars * 2u, Collation::latin1()); }
Type Type::nvarchar_max() { return with_collation(kNVarChar, 0xFFFF, Collation::latin1()); }
Type Type::ntext() { return with_collation(kNText, 0x7FFFFFFE, Collation::latin1()); }
Type Type::binary(std::uint16_t n) { return simple(kBigBinary, n); }
Type Type::varbinary(std::uint16_t n) { return simple(kBigVarBinary, n); }
Type Type::varbinary_max() { return simple(kBigVarBinary, 0xFFFF); }
Type Type::image() { return simple(kImage, 0x7FFFFFFF); }
Type Type::xml() { return simple(kXml); }
Type Type::sql_variant() { return simple(kVariant, 8016); }
Type Type::udt(std::string name) {
  Type t = simple(kUdt, 0xFFFF);
  t.udt_name = std::move(name);
  return t;
}

bool Type::plp() const {
  // xml and udt are always chunked. The three var types are chunked only in their 0xFFFF form.
  if (token == kXml || token == kUdt) return true;
  const bool ushort = token == kBigVarBinary || token == kBigVarChar || token == kNVarChar;
  return ushort && length == 0xFFFF;
}

bool Type::fixed() const { return fixed_width(token) != std::numeric_limits<std::size_t>::max(); }

// Writes the type token followed by the metadata that token requires. Tokens with a fixed width,
// and date, carry no metadata.
std::string Type::type_info() const {
  std::string out;
  put_u8(out, token);
  switch (token) {
    case kGuid:
    case kIntN:
    case kBitN:
    case kFloatN:
    case kMoneyN:
    case kDatetimeN: put_u8(out, static_cast<std::uint8_t>(length)); break;
    case kDecimalN:
    case kNumericN:
      put_u8(out, static_cast<std::uint8_t>(length));
      put_u8(out, precision);
      put_u8(out, scale);
      break;
    case kTimeN:
    case kDatetime2N:
    case kDatetimeOffsetN: put_u8(out, scale); break;
    case kBigVarBinary:
    case kBigBinary: put_u16(out, static_cast<std::uint16_t>(length)); break;
    case kBigVarChar:
    case kBigChar:
    case kNVarChar:
    case kNChar:
      put_u16(out, static_cast<std::uint16_t>(length));
      // A type without a collation is written with the latin1 collation.
      out += collation.value_or(Collation::latin1()).bytes();
      break;
    case kText:
    case kNText:
      put_u32(out, length);
      out += collation.value_or(Collation::latin1()).bytes();
      break;
    case kImage:
    case kVariant: put_u32(out, length); break;
    case kXml:
      put_u8(out, 0);  // no schema
      break;
    case kUdt:
      // udt metadata is the maximum length, then database, schema and type names, then an
      // assembly-qualified name built from udt_name.
      put_u16(out, static_cast<std::uint16_t>(length));
      put_b_varchar(out, "master");
      put_b_varchar(out, "sys");
      put_b_varchar(out, udt_name);
      put_us_varchar(out, "Microsoft.SqlServer.Types." + udt_name + ", Microsoft.SqlServer.Types");
      break;
    default: break;
  }
  return out;
}

// ---- values ----

std::string encode_value(const Type& type, const Value& value, const PlpOptions& plp) {
  // Raw values are copied through unchanged for any type, which lets tests inject arbitrary bytes.
  if (value.kind() == Value::Kind::raw) return value.str();
  const std::uint8_t t = type.token;
  std::string out;
  if (t == kNull) return out;  // the null type has no bytes: every value is NULL
  if (type.fixed()) {
    // Fixed types have no null marker, so a NULL in them has to go through nbc_row.
    if (value.is_null()) bad("a fixed-length type is NULL only in an NBCROW");
    return scalar_bytes(t, 0, type, value);
  }
  if (type.plp()) {
    if (value.is_null()) {
      // All-ones in the total-length field marks a chunked NULL.
      put_u64(out, 0xFFFFFFFFFFFFFFFFULL);
      return out;
    }
    return plp_bytes(string_payload(type, value), plp);
  }
  switch (t) {
    case kBigVarBinary:
    case kBigBinary:
    case kBigVarChar:
    case kBigChar:
    case kNVarChar:
    case kNChar: {
      if (value.is_null()) {
        // 0xFFFF as the two-byte length marks NULL.
        put_u16(out, 0xFFFF);
        return out;
      }
      std::string payload = string_payload(type, value);
      // type.length is in bytes here, so nchar pads in two-byte blanks. Payloads already at the
      // length or longer pass unchanged.
      if ((t == kBigChar || t == kNChar || t == kBigBinary) && payload.size() < type.length) {
        // Fixed-width columns come padded: blanks for text, zeros for bytes.
        if (t == kBigBinary) {
          payload.append(type.length - payload.size(), '\0');
        } else {
          // The explicit length of 2 keeps the embedded NUL, which makes the UTF-16 space.
          const std::string blank = t == kNChar ? std::string("\x20\x00", 2) : std::string(" ");
          while (payload.size() < type.length) payload += blank;
        }
      }
      put_u16(out, static_cast<std::uint16_t>(payload.size()));
      return out + payload;
    }
    case kText:
    case kNText:
    case kImage: {
      if (value.is_null()) {
        // A zero text-pointer length means NULL, and no further bytes follow.
        put_u8(out, 0);
        return out;
      }
      const std::string payload = string_payload(type, value);
      put_u8(out, 16);
      // The text pointer and timestamp are fixed filler bytes.
      out += std::string(16, '\x11');  // text pointer
      out += std::string(8, '\x22');   // timestamp
      put_u32(out, static_cast<std::uint32_t>(payload.size()));
      return out + payload;
    }
    case kVariant:
      if (value.is_null()) {
        // A zero variant length means NULL.
        put_u32(out, 0);
        return out;
      }
      return variant_bytes(value);
    default: {
      // One-byte length prefixes: nullable numbers, GUID, date and time types.
      if (value.is_null()) {
        // A zero length byte means NULL.
        put_u8(out, 0);
        return out;
      }
      const std::string payload = scalar_bytes(t, type.length, type, value);
      put_u8(out, static_cast<std::uint8_t>(payload.size()));
      return out + payload;
    }
  }
}

// ---- tokens ----

Tokens& Tokens::columns(std::vector<Column> columns) {
  // The column-metadata token is followed by the column count and then, for each column, the user
  // type, flags, type info, an optional table name and the column name. The columns are kept so
  // that later rows can be encoded against them.
  put_u8(bytes_, 0x81);
  put_u16(bytes_, static_cast<std::uint16_t>(columns.size()));
  for (const Column& c : columns) {
    put_u32(bytes_, 0);  // user type
    put_u16(bytes_, c.flags);
    bytes_ += c.type.type_info();
    // Only text, ntext and image columns carry a table name, here a one-part name "t".
    if (c.type.token == kText || c.type.token == kNText || c.type.token == kImage) {
      put_u8(bytes_, 1);  // table name: one part
      put_us_varchar(bytes_, "t");
    }
    put_b_varchar(bytes_, c.name);
  }
  columns_ = std::move(columns);
  return *this;
}

Tokens& Tokens::no_columns() {
  put_u8(bytes_, 0x81);
  // A count of 0xFFFF means no metadata. Clearing columns_ means later rows must be empty.
  put_u16(bytes_, 0xFFFF);
  columns_.clear();
  return *this;
}

Tokens& Tokens::row(const std::vector<Value>& values) {
  // The row check uses the columns from the most recent columns() or no_columns() call.
  if (values.size() != columns_.size()) bad("a row needs one value per column");
  put_u8(bytes_, 0xD1);
  // Values are encoded in column order with the PLP options that are current at this call.
  for (std::size_t i = 0; i < values.size(); ++i) bytes_ += encode_value(columns_[i].type, values[i], plp_);
  return *this;
}

Tokens& Tokens::nbc_row(const std::vector<Value>& values) {
  if (values.size() != columns_.size()) bad("a row needs one value per column");
  put_u8(bytes_, 0xD2);
  // One bit per column, lowest bit first. With 10 columns there are 2 bytes, and a NULL in column
  // 9 sets bit 1 of byte 1 (0x02).
  std::string bitmap((values.size() + 7) / 8, '\0');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i].is_null()) bitmap[i / 8] = static_cast<char>(bitmap[i / 8] | (1 << (i % 8)));
  }
  bytes_ += bitmap;
  // NULL columns contribute only their bitmap bit and no data.
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i].is_null()) bytes_ += encode_value(columns_[i].type, values[i], plp_);
  }
  return *this;
}

namespace {
// The wire order is status, then command, then the 64-bit row count, which differs from the
// parameter order.
void put_done(std::string& out, std::uint8_t token, std::uint16_t status, std::uint64_t rows, std::uint16_t command) {
  put_u8(out, token);
  put_u16(out, status);
  put_u16(out, command);
  put_u64(out, rows);
}

void put_message(std::string& out, std::uint8_t token, std::int32_t number, std::string_view message,
                 std::uint8_t severity, std::uint8_t state, std::int32_t line) {
  // The body is number, state, severity, message, server name, an empty procedure name and line
  // number. The u16 length prefix covers all of it.
  std::string body;
  put_u32(body, static_cast<std::uint32_t>(number));
  put_u8(body, state);
  put_u8(body, severity);
  put_us_varchar(body, message);
  put_b_varchar(body, "velloran-test");
  put_b_varchar(body, "");
  put_u32(body, static_cast<std::uint32_t>(line));
  put_u8(out, token);
  put_u16(out, static_cast<std::uint16_t>(body.size()));
  out += body;
}

void put_env(std::string& out, std::uint8_t type, const std::string& values) {
  put_u8(out, 0xE3);
  // The length counts the type byte as well as the values.
  put_u16(out, static_cast<std::uint16_t>(values.size() + 1));
  put_u8(out, type);
  out += values;
}
}  // namespace

Tokens& Tokens::done(std::uint16_t status, std::uint64_t rows, std::uint16_t command) {
  put_done(bytes_, 0xFD, status, rows, command);
  return *this;
}
Tokens& Tokens::done_in_proc(std::uint16_t status, std::uint64_t rows, std::uint16_t command) {
  put_done(bytes_, 0xFF, status, rows, command);
  return *this;
}
Tokens& Tokens::done_proc(std::uint16_t status, std::uint64_t rows, std::uint16_t command) {
  put_done(bytes_, 0xFE, status, rows, command);
  return *this;
}
Tokens& Tokens::return_status(std::int32_t status) {
  put_u8(bytes_, 0x79);
  put_u32(bytes_, static_cast<std::uint32_t>(status));
  return *this;
}
// Writes a return status of 0 followed by a final DONEPROC. Rows and command come from the
// header's defaults.
Tokens& Tokens::end_rpc() { return return_status(0).done_proc(kDoneFinal); }

Tokens& Tokens::error(std::int32_t number, std::string_view message, std::uint8_t severity, std::uint8_t state,
                      std::int32_t line) {
  put_message(bytes_, 0xAA, number, message, severity, state, line);
  return *this;
}
Tokens& Tokens::info(std::int32_t number, std::string_view message, std::uint8_t severity, std::uint8_t state) {
  put_message(bytes_, 0xAB, number, message, severity, state, 1);
  return *this;
}

Tokens& Tokens::env_database(std::string_view now, std::string_view before) {
  std::string v;
  put_b_varchar(v, now);
  put_b_varchar(v, before);
  put_env(bytes_, 1, v);
  return *this;
}
Tokens& Tokens::env_language(std::string_view now, std::string_view before) {
  std::string v;
  put_b_varchar(v, now);
  put_b_varchar(v, before);
  put_env(bytes_, 2, v);
  return *this;
}
Tokens& Tokens::env_packet_size(std::uint32_t now, std::uint32_t before) {
  std::string v;
  // The packet sizes travel as decimal text, not as integers.
  put_b_varchar(v, std::to_string(now));
  put_b_varchar(v, std::to_string(before));
  put_env(bytes_, 4, v);
  return *this;
}
Tokens& Tokens::env_collation(const Collation& now) {
  std::string v;
  // The new value is a 5-byte collation, and the old value is left empty with a zero length.
  put_u8(v, 5);
  v += now.bytes();
  put_u8(v, 0);
  put_env(bytes_, 7, v);
  return *this;
}
Tokens& Tokens::env_routing(std::string_view host, std::uint16_t port) {
  std::string data;
  put_u8(data, 0);  // TCP
  put_u16(data, port);
  put_us_varchar(data, host);
  std::string v;
  // The routing data is prefixed with its byte length and followed by an empty old value.
  put_u16(v, static_cast<std::uint16_t>(data.size()));
  v += data;
  put_u16(v, 0);
  put_env(bytes_, 20, v);
  return *this;
}
Tokens& Tokens::login_ack(std::string_view program, std::uint32_t tds_version) {
  std::string body;
  put_u8(body, 1);  // SQL_TSQL
  // The version is written most significant byte first, unlike the other integers.
  for (int shift : {24, 16, 8, 0}) put_u8(body, static_cast<std::uint8_t>(tds_version >> shift));
  put_b_varchar(body, program);
  for (std::uint8_t b : {16, 0, 0x03, 0xE8}) put_u8(body, b);  // 16.0.1000
  put_u8(bytes_, 0xAD);
  put_u16(bytes_, static_cast<std::uint16_t>(body.size()));
  bytes_ += body;
  return *this;
}

Tokens& Tokens::raw(std::string_view bytes) {
  bytes_ += bytes;
  return *this;
}
// The options apply to rows added after this call. Earlier rows keep the bytes they were given.
Tokens& Tokens::plp(PlpOptions options) {
  plp_ = options;
  return *this;
}

// ---- reading ----

std::uint8_t Reader::u8() { return static_cast<std::uint8_t>(take(1)[0]); }
// Throws instead of reading past the end. pos_ does not move.
std::uint8_t Reader::peek() const {
  if (done()) throw std::out_of_range("TDS reader: past the end");
  return static_cast<std::uint8_t>(data_[pos_]);
}
std::uint16_t Reader::u16() {
  const auto b = take(2);
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[0]) | (static_cast<std::uint8_t>(b[1]) << 8));
}
// Big-endian variant of u16.
std::uint16_t Reader::u16_be() {
  const auto b = take(2);
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[0]) << 8) | static_cast<std::uint8_t>(b[1]));
}
std::uint32_t Reader::u32() {
  // The low half is read in a separate statement because operand order in a single expression is
  // unspecified.
  const std::uint32_t lo = u16();
  return lo | (static_cast<std::uint32_t>(u16()) << 16);
}
std::uint64_t Reader::u64() {
  const std::uint64_t lo = u32();
  return lo | (static_cast<std::uint64_t>(u32()) << 32);
}
std::string_view Reader::take(std::size_t n) {
  // Throws before pos_ moves, so a failed read consumes nothing.
  if (n > left()) throw std::out_of_range("TDS reader: past the end");
  const std::string_view s = data_.substr(pos_, n);
  pos_ += n;
  return s;
}
// The count is in UTF-16 code units, so it is doubled to get the byte count.
std::string Reader::b_varchar() { return from_utf16le(take(std::size_t{u8()} * 2)); }
std::string Reader::us_varchar() { return from_utf16le(take(std::size_t{u16()} * 2)); }

// Mirrors Type::type_info. Anything outside the known tokens throws std::out_of_range.
Type read_type_info(Reader& in) {
  Type t;
  t.token = in.u8();
  const auto collation = [&] {
    Collation c;
    c.info = in.u32();
    c.sort_id = in.u8();
    // The code page is cleared because the wire carries only the info word and sort id, not a code
    // page.
    c.code_page.clear();
    return c;
  };
  switch (t.token) {
    case kGuid:
    case kIntN:
    case kBitN:
    case kFloatN:
    case kMoneyN:
    case kDatetimeN: t.length = in.u8(); break;
    case kDecimalN:
    case kNumericN:
      t.length = in.u8();
      t.precision = in.u8();
      t.scale = in.u8();
      break;
    case kTimeN:
    case kDatetime2N:
    case kDatetimeOffsetN: t.scale = in.u8(); break;
    case kBigVarBinary:
    case kBigBinary: t.length = in.u16(); break;
    case kBigVarChar:
    case kBigChar:
    case kNVarChar:
    case kNChar:
      t.length = in.u16();
      t.collation = collation();
      break;
    case kText:
    case kNText:
      t.length = in.u32();
      t.collation = collation();
      break;
    case kImage:
    case kVariant: t.length = in.u32(); break;
    case kXml:
      // When the schema-present byte is nonzero, the database, owner and collection names are read
      // and discarded.
      if (in.u8() != 0) {
        (void)in.b_varchar();
        (void)in.b_varchar();
        (void)in.us_varchar();
      }
      break;
    default:
      // Fixed-width tokens and date have no metadata, so they are accepted with nothing more read.
      if (fixed_width(t.token) == std::numeric_limits<std::size_t>::max() && t.token != kDateN) {
        throw std::out_of_range("TDS reader: unknown type token");
      }
  }
  return t;
}

// For fixed types, data is exactly the fixed width. For every other type, data is the payload
// without its prefix, and null is set when the length marker means NULL.
ReadValue read_value(Reader& in, const Type& type) {
  ReadValue v;
  if (type.fixed()) {
    v.data = std::string(in.take(fixed_width(type.token)));
    return v;
  }
  if (type.plp()) {
    // The total is checked only against the NULL marker. The value itself comes from the chunks,
    // so the unknown-length marker also works.
    const std::uint64_t total = in.u64();
    if (total == 0xFFFFFFFFFFFFFFFFULL) {
      v.null = true;
      return v;
    }
    for (;;) {
      const std::uint32_t n = in.u32();
      if (n == 0) break;
      v.data += in.take(n);
    }
    return v;
  }
  switch (type.token) {
    case kBigVarBinary:
    case kBigBinary:
    case kBigVarChar:
    case kBigChar:
    case kNVarChar:
    case kNChar: {
      const std::uint16_t n = in.u16();
      if (n == 0xFFFF) {
        v.null = true;
      } else {
        v.data = std::string(in.take(n));
      }
      return v;
    }
    case kText:
    case kNText:
    case kImage:
    case kVariant: {
      const std::uint32_t n = in.u32();
      // All-ones means NULL here. For variant a length of 0 also means NULL, which matches
      // encode_value.
      if (n == 0xFFFFFFFF || (type.token == kVariant && n == 0)) {
        v.null = true;
      } else {
        v.data = std::string(in.take(n));
      }
      return v;
    }
    default: {
      const std::uint8_t n = in.u8();
      // A zero length means NULL, and data is then the empty result of take(0).
      v.null = n == 0;
      v.data = std::string(in.take(n));
      return v;
    }
  }
}

}  // namespace velloran::testing::tds
