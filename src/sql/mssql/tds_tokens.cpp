#include "sql/mssql/tds_tokens.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "sql/mssql/tds_wire.hpp"

#define TDS_TRY(expr)                                                     \
  do {                                                                    \
    if (auto tds_r_ = (expr); !tds_r_) return std::unexpected(std::move(tds_r_.error())); \
  } while (0)
#define TDS_TRY_SET(var, expr)                                                \
  do {                                                                        \
    auto tds_r_ = (expr);                                                     \
    if (!tds_r_) return std::unexpected(std::move(tds_r_.error()));           \
    var = *tds_r_;                                                            \
  } while (0)

namespace velloran::tds {
namespace {

constexpr std::string_view kTruncated = "the server's response ended in the middle of a token";

std::unexpected<TdsError> malformed(std::string text) { return std::unexpected(tds_failure(std::move(text))); }

std::unexpected<TdsError> too_long(std::uint64_t limit) {
  return std::unexpected(
      TdsError{TdsError::Kind::value_too_long, fmt::format("a value longer than {} bytes", limit)});
}

// Tokens.
enum : std::uint8_t {
  kTokAltMetadata = 0x88,
  kTokAltRow = 0xD3,
  kTokColMetadata = 0x81,
  kTokColInfo = 0xA5,
  kTokDataClassification = 0xA3,
  kTokDone = 0xFD,
  kTokDoneProc = 0xFE,
  kTokDoneInProc = 0xFF,
  kTokEnvChange = 0xE3,
  kTokError = 0xAA,
  kTokFeatureExtAck = 0xAE,
  kTokFedAuthInfo = 0xEE,
  kTokInfo = 0xAB,
  kTokLoginAck = 0xAD,
  kTokNbcRow = 0xD2,
  kTokOffset = 0x78,
  kTokOrder = 0xA9,
  kTokReturnStatus = 0x79,
  kTokReturnValue = 0xAC,
  kTokRow = 0xD1,
  kTokSessionState = 0xE4,
  kTokSspi = 0xED,
  kTokTabName = 0xA4,
};

constexpr std::uint64_t kPlpNull = 0xFFFFFFFFFFFFFFFFull;
constexpr std::uint64_t kPlpUnknownLength = 0xFFFFFFFFFFFFFFFEull;

// Bytes of a time(n) value for its scale.
int time_length(std::uint8_t scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

std::uint64_t pow10(int n) {
  std::uint64_t v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

constexpr std::int64_t kDays1900To1970 = -25567;   // 1900-01-01 counted from 1970-01-01
constexpr std::int64_t kDays0001To1970 = -719162;  // 0001-01-01 counted from 1970-01-01
constexpr std::uint64_t kNanosPerDay = 86'400'000'000'000ull;

}  // namespace

// ---- bytes across packet payloads -----------------------------------------

class TokenDecoder::Reader {
 public:
  explicit Reader(PayloadSource& source) : source_(source) {}

  // True when the response has no more bytes (looked at between tokens).
  std::expected<bool, TdsError> at_end() {
    while (p_ == end_) {
      if (last_) return true;
      TDS_TRY(fetch());
    }
    return false;
  }

  std::expected<void, TdsError> read(void* dst, std::size_t n) {
    auto* out = static_cast<char*>(dst);
    while (n > 0) {
      if (p_ == end_) TDS_TRY(fill());
      const std::size_t take = std::min(n, static_cast<std::size_t>(end_ - p_));
      std::memcpy(out, p_, take);
      out += take;
      p_ += take;
      n -= take;
    }
    return {};
  }

  std::expected<void, TdsError> skip(std::uint64_t n) {
    while (n > 0) {
      if (p_ == end_) TDS_TRY(fill());
      const std::uint64_t take = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(end_ - p_));
      p_ += take;
      n -= take;
    }
    return {};
  }

  // Appends n bytes; the text grows only as the bytes arrive.
  std::expected<void, TdsError> append(std::string& out, std::uint64_t n) {
    while (n > 0) {
      if (p_ == end_) TDS_TRY(fill());
      const std::uint64_t take = std::min<std::uint64_t>(n, static_cast<std::uint64_t>(end_ - p_));
      out.append(p_, static_cast<std::size_t>(take));
      p_ += take;
      n -= take;
    }
    return {};
  }

  // n bytes (a small, bounded n) in one piece: in place when the payload
  // holds them, else copied into `scratch`.
  std::expected<std::string_view, TdsError> view(std::size_t n, std::string& scratch) {
    if (static_cast<std::size_t>(end_ - p_) >= n) {
      std::string_view v(p_, n);
      p_ += n;
      return v;
    }
    scratch.clear();
    TDS_TRY(append(scratch, n));
    return std::string_view(scratch);
  }

  template <int Width>
  std::expected<std::uint64_t, TdsError> le() {
    if (end_ - p_ >= Width) {
      const std::uint64_t v = get_le(reinterpret_cast<const unsigned char*>(p_), Width);
      p_ += Width;
      return v;
    }
    unsigned char b[8];
    TDS_TRY(read(b, Width));
    return get_le(b, Width);
  }
  std::expected<std::uint8_t, TdsError> u8() {
    if (p_ != end_) return static_cast<std::uint8_t>(*p_++);
    std::uint8_t b = 0;
    TDS_TRY(read(&b, 1));
    return b;
  }

 private:
  std::expected<void, TdsError> fetch() {
    auto payload = source_.next_payload();
    if (!payload) return std::unexpected(std::move(payload.error()));
    p_ = payload->bytes.data();
    end_ = p_ + payload->bytes.size();
    last_ = payload->last;
    return {};
  }
  // More bytes, which must exist: the response may not end here.
  std::expected<void, TdsError> fill() {
    while (p_ == end_) {
      if (last_) return malformed(std::string(kTruncated));
      TDS_TRY(fetch());
    }
    return {};
  }

  PayloadSource& source_;
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  bool last_ = false;
};

std::expected<PayloadSource::Payload, TdsError> MemorySource::next_payload() {
  const std::size_t take = std::min(piece_ == 0 ? std::size_t{1} : piece_, bytes_.size());
  Payload p{bytes_.substr(0, take), take == bytes_.size()};
  bytes_.remove_prefix(take);
  return p;
}

TokenDecoder::TokenDecoder(PayloadSource& source, std::uint64_t max_value_bytes)
    : reader_(std::make_unique<Reader>(source)), max_value_bytes_(max_value_bytes) {}

TokenDecoder::~TokenDecoder() = default;

TextDecoder& TokenDecoder::decoder_for(const Collation& collation) {
  const unsigned page = code_page_of(collation);
  auto& slot = decoders_by_page_[page];
  if (!slot) slot = std::make_unique<TextDecoder>(page);
  return *slot;
}

// ---- the token loop --------------------------------------------------------

std::expected<Token, TdsError> TokenDecoder::next() {
  Reader& r = *reader_;
  for (;;) {
    bool end = false;
    TDS_TRY_SET(end, r.at_end());
    if (end) return Token::end;
    std::uint8_t token = 0;
    TDS_TRY_SET(token, r.u8());
    switch (token) {
      case kTokColMetadata:
        TDS_TRY(read_metadata());
        return Token::metadata;
      case kTokRow:
        TDS_TRY(read_row(false));
        return Token::row;
      case kTokNbcRow:
        TDS_TRY(read_row(true));
        return Token::row;
      case kTokDone:
      case kTokDoneProc:
      case kTokDoneInProc: {
        done_.token = token;
        std::uint64_t v = 0;
        TDS_TRY_SET(v, r.le<2>());
        done_.status = static_cast<std::uint16_t>(v);
        TDS_TRY(r.skip(2));  // the current command
        TDS_TRY_SET(done_.row_count, r.le<8>());
        return Token::done;
      }
      case kTokError:
        TDS_TRY(read_message());
        return Token::error;
      case kTokInfo:
        TDS_TRY(read_message());
        return Token::info;
      case kTokEnvChange:
        TDS_TRY(read_env_change());
        return Token::env_change;
      case kTokLoginAck:
        TDS_TRY(read_login_ack());
        return Token::login_ack;
      case kTokReturnStatus:
        TDS_TRY(r.skip(4));
        continue;
      case kTokReturnValue:
        TDS_TRY(read_return_value());
        continue;
      case kTokOrder:
      case kTokColInfo:
      case kTokTabName:
      case kTokSspi:
      case kTokOffset: {
        std::uint64_t length = 0;
        TDS_TRY_SET(length, r.le<2>());
        TDS_TRY(r.skip(length));
        continue;
      }
      case kTokSessionState:
      case kTokFedAuthInfo:
      case kTokDataClassification: {
        std::uint64_t length = 0;
        TDS_TRY_SET(length, r.le<4>());
        TDS_TRY(r.skip(length));
        continue;
      }
      case kTokFeatureExtAck:
        for (;;) {
          std::uint8_t feature = 0;
          TDS_TRY_SET(feature, r.u8());
          if (feature == 0xFF) break;
          std::uint64_t length = 0;
          TDS_TRY_SET(length, r.le<4>());
          TDS_TRY(r.skip(length));
        }
        continue;
      case kTokAltMetadata:
      case kTokAltRow:
        return malformed("the server sent a COMPUTE result, which this client does not read");
      default:
        return malformed(fmt::format("the server sent an unknown token 0x{:02X}", token));
    }
  }
}

// ---- column metadata ------------------------------------------------------

std::expected<void, TdsError> TokenDecoder::read_type_info(ColumnType& type) {
  Reader& r = *reader_;
  type = ColumnType{};
  TDS_TRY_SET(type.token, r.u8());
  auto read_collation = [&]() -> std::expected<void, TdsError> {
    return r.read(type.collation.bytes.data(), type.collation.bytes.size());
  };
  switch (type.token) {
    case kNullType: type.max_length = 0; return {};
    case kInt1: case kBit: type.max_length = 1; return {};
    case kInt2: type.max_length = 2; return {};
    case kInt4: case kDateTim4: case kFlt4: case kMoney4: type.max_length = 4; return {};
    case kInt8: case kFlt8: case kMoney: case kDateTime: type.max_length = 8; return {};
    case kGuid: case kIntN: case kBitN: case kFltN: case kMoneyN: case kDateTimN:
      TDS_TRY_SET(type.max_length, r.u8());
      return {};
    case kDecimalN: case kNumericN:
      TDS_TRY_SET(type.max_length, r.u8());
      TDS_TRY_SET(type.precision, r.u8());
      TDS_TRY_SET(type.scale, r.u8());
      if (type.scale > 38 || type.precision > 38) return malformed("the server declared a decimal beyond 38 digits");
      return {};
    case kDateN: type.max_length = 3; return {};
    case kTimeN: case kDateTime2N: case kDateTimeOffsetN:
      TDS_TRY_SET(type.scale, r.u8());
      if (type.scale > 7) return malformed("the server declared a time scale beyond 7");
      return {};
    case kBigVarBin: case kBigBinary: case kBigVarChr: case kBigChar: case kNVarChar: case kNChar: {
      TDS_TRY_SET(type.max_length, r.le<2>());
      type.plp = type.max_length == 0xFFFF;
      if (type.token == kBigVarChr || type.token == kBigChar || type.token == kNVarChar || type.token == kNChar) {
        TDS_TRY(read_collation());
      }
      return {};
    }
    case kText: case kNText: case kImage:
      TDS_TRY_SET(type.max_length, r.le<4>());
      if (type.token != kImage) TDS_TRY(read_collation());
      return {};
    case kSsVariant:
      TDS_TRY_SET(type.max_length, r.le<4>());
      return {};
    case kXml: {
      type.plp = true;
      std::uint8_t schema = 0;
      TDS_TRY_SET(schema, r.u8());
      if (schema != 0) {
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
    default:
      return malformed(fmt::format("the server sent a column of the unknown type 0x{:02X}", type.token));
  }
}

std::expected<void, TdsError> TokenDecoder::read_metadata() {
  Reader& r = *reader_;
  std::uint64_t count = 0;
  TDS_TRY_SET(count, r.le<2>());
  columns_.clear();
  decoders_.clear();
  if (count == 0xFFFF) count = 0;  // no metadata
  for (std::uint64_t i = 0; i < count; ++i) {
    Column column;
    TDS_TRY(r.skip(4 + 2));  // user type, flags
    TDS_TRY(read_type_info(column.type));
    const std::uint8_t t = column.type.token;
    if (t == kText || t == kNText || t == kImage) {
      std::uint8_t parts = 0;
      TDS_TRY_SET(parts, r.u8());
      for (std::uint8_t p = 0; p < parts; ++p) {
        std::uint64_t chars = 0;
        TDS_TRY_SET(chars, r.le<2>());
        TDS_TRY(r.skip(2 * chars));
      }
    }
    std::uint8_t chars = 0;
    TDS_TRY_SET(chars, r.u8());
    std::string_view name;
    TDS_TRY_SET(name, r.view(2u * chars, scratch_));
    append_utf8_from_utf16le(column.name, name);
    const bool narrow_text = t == kBigVarChr || t == kBigChar || t == kText;
    decoders_.push_back(narrow_text ? &decoder_for(column.type.collation) : nullptr);
    columns_.push_back(std::move(column));
  }
  row_.assign(columns_.size(), TdsValue{});
  return {};
}

// ---- rows -----------------------------------------------------------------

std::expected<void, TdsError> TokenDecoder::read_row(bool null_bitmap) {
  Reader& r = *reader_;
  const std::size_t n = columns_.size();
  if (n == 0) return malformed("the server sent a row before its columns");
  std::string bitmap;
  if (null_bitmap) TDS_TRY(r.append(bitmap, (n + 7) / 8));
  for (std::size_t i = 0; i < n; ++i) {
    TdsValue& v = row_[i];
    if (null_bitmap && (static_cast<unsigned char>(bitmap[i / 8]) >> (i % 8) & 1) != 0) {
      v.null = true;
      v.kind = ValueKind::other;
      continue;
    }
    TDS_TRY(read_value(columns_[i].type, i, v));
  }
  return {};
}

// Reads `length` bytes of a value into `out` (or drops them), within the
// value limit.
std::expected<void, TdsError> TokenDecoder::read_counted(std::uint64_t length, std::string* out) {
  if (length > max_value_bytes_) return too_long(max_value_bytes_);
  if (out == nullptr) return reader_->skip(length);
  return reader_->append(*out, length);
}

// A value in chunks; false for a null.
std::expected<bool, TdsError> TokenDecoder::read_plp(std::string* out) {
  Reader& r = *reader_;
  std::uint64_t total = 0;
  TDS_TRY_SET(total, r.le<8>());
  if (total == kPlpNull) return false;
  if (total != kPlpUnknownLength && total > max_value_bytes_) return too_long(max_value_bytes_);
  std::uint64_t got = 0;
  for (;;) {
    std::uint64_t chunk = 0;
    TDS_TRY_SET(chunk, r.le<4>());
    if (chunk == 0) break;
    if (got + chunk > max_value_bytes_) return too_long(max_value_bytes_);
    if (total != kPlpUnknownLength && got + chunk > total) {
      return malformed("the server sent a value longer than it announced");
    }
    TDS_TRY(out == nullptr ? r.skip(chunk) : r.append(*out, chunk));
    got += chunk;
  }
  if (total != kPlpUnknownLength && got != total) return malformed("the server sent a value shorter than it announced");
  return true;
}

std::expected<void, TdsError> TokenDecoder::read_value(const ColumnType& type, std::size_t column, TdsValue& v) {
  Reader& r = *reader_;
  v.null = false;
  v.data.clear();
  const std::uint8_t t = type.token;

  // The length of a value of a type that carries one byte of length.
  auto byte_length = [&](std::initializer_list<std::uint8_t> allowed) -> std::expected<std::uint8_t, TdsError> {
    std::uint8_t len = 0;
    TDS_TRY_SET(len, r.u8());
    if (len == 0) return len;
    if (len > type.max_length && t != kDateN && t != kTimeN && t != kDateTime2N && t != kDateTimeOffsetN) {
      return malformed("the server sent a value longer than its column");
    }
    for (std::uint8_t a : allowed) {
      if (a == len) return len;
    }
    return malformed(fmt::format("the server sent a value of {} bytes for a column of type {}", len, type_name(type)));
  };
  auto fixed = [&](int width, std::int64_t& out) -> std::expected<void, TdsError> {
    std::uint64_t raw = 0;
    switch (width) {
      case 1: TDS_TRY_SET(raw, r.le<1>()); out = static_cast<std::int64_t>(raw); break;
      case 2: TDS_TRY_SET(raw, r.le<2>()); out = static_cast<std::int16_t>(raw); break;
      case 4: TDS_TRY_SET(raw, r.le<4>()); out = static_cast<std::int32_t>(raw); break;
      default: TDS_TRY_SET(raw, r.le<8>()); out = static_cast<std::int64_t>(raw); break;
    }
    return {};
  };
  auto integer = [&](int width) -> std::expected<void, TdsError> {
    v.kind = width == 1 ? ValueKind::uint8 : width == 2 ? ValueKind::int16 : width == 4 ? ValueKind::int32 : ValueKind::int64;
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
      const auto tl = static_cast<std::uint8_t>(time_length(type.scale) + 3);
      std::uint8_t len = 0;
      TDS_TRY_SET(len, byte_length({tl}));
      if (len == 0) return null();
      v.kind = ValueKind::datetime2;
      TDS_TRY(time_part(type.scale));
      return date_part();
    }
    case kDateTimeOffsetN: {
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
      bool present = false;
      TDS_TRY_SET(present, var_bytes(&v.data));
      if (!present) return null();
      v.kind = ValueKind::bytes;
      return {};
    }
    case kImage: {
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
      bool present = false;
      if (t == kText || t == kNText) {
        TDS_TRY_SET(present, text_ptr_bytes(&scratch_));
      } else {
        TDS_TRY_SET(present, var_bytes(&scratch_));
      }
      if (!present) return null();
      v.kind = ValueKind::text;
      if (t == kNVarChar || t == kNChar || t == kNText) {
        append_utf8_from_utf16le(v.data, scratch_);
      } else {
        decoders_[column]->decode(scratch_, v.data);
      }
      return {};
    }
    case kXml:
    case kUdt: {
      bool present = false;
      TDS_TRY_SET(present, var_bytes(nullptr));
      if (!present) return null();
      v.kind = ValueKind::other;
      return {};
    }
    case kSsVariant: {
      std::uint64_t len = 0;
      TDS_TRY_SET(len, r.le<4>());
      if (len == 0) return null();
      TDS_TRY(r.skip(len));
      v.kind = ValueKind::other;
      return {};
    }
    default:
      return malformed(fmt::format("the server sent a value of the unknown type 0x{:02X}", t));
  }
}

// ---- other tokens ---------------------------------------------------------

namespace {

// A token body read whole (its length is two bytes, so at most 64 KiB).
class Body {
 public:
  explicit Body(std::string_view bytes) : b_(bytes) {}
  bool u8(std::uint8_t& v) {
    if (b_.empty()) return false;
    v = static_cast<std::uint8_t>(b_[0]);
    b_.remove_prefix(1);
    return true;
  }
  bool le(int width, std::uint64_t& v) {
    if (b_.size() < static_cast<std::size_t>(width)) return false;
    v = get_le(reinterpret_cast<const unsigned char*>(b_.data()), width);
    b_.remove_prefix(static_cast<std::size_t>(width));
    return true;
  }
  bool bytes(std::size_t n, std::string_view& out) {
    if (b_.size() < n) return false;
    out = b_.substr(0, n);
    b_.remove_prefix(n);
    return true;
  }
  // Text with a one- or two-byte count of UTF-16 units.
  bool text(int count_width, std::string& out) {
    std::uint64_t units = 0;
    std::string_view raw;
    if (!le(count_width, units) || !bytes(static_cast<std::size_t>(units) * 2, raw)) return false;
    out.clear();
    append_utf8_from_utf16le(out, raw);
    return true;
  }

 private:
  std::string_view b_;
};

std::unexpected<TdsError> bad_token(std::string_view name) {
  return malformed(fmt::format("the server sent a malformed {} token", name));
}

}  // namespace

std::expected<void, TdsError> TokenDecoder::read_message() {
  std::uint64_t length = 0;
  TDS_TRY_SET(length, reader_->le<2>());
  std::string_view raw;
  TDS_TRY_SET(raw, reader_->view(length, scratch_));
  Body b(raw);
  std::uint64_t number = 0;
  std::string ignored;
  if (!b.le(4, number) || !b.u8(message_.state) || !b.u8(message_.severity) || !b.text(2, message_.text) ||
      !b.text(1, ignored) || !b.text(1, ignored)) {
    return bad_token("message");
  }
  message_.number = static_cast<std::uint32_t>(number);
  return {};
}

std::expected<void, TdsError> TokenDecoder::read_env_change() {
  std::uint64_t length = 0;
  TDS_TRY_SET(length, reader_->le<2>());
  std::string_view raw;
  TDS_TRY_SET(raw, reader_->view(length, scratch_));
  Body b(raw);
  env_ = EnvChange{};
  if (!b.u8(env_.type)) return bad_token("environment change");
  switch (env_.type) {
    case kEnvCollation: {
      std::uint8_t n = 0;
      std::string_view bytes;
      if (!b.u8(n) || !b.bytes(n, bytes)) return bad_token("environment change");
      env_.new_value.assign(bytes);
      return {};
    }
    case kEnvRouting: {
      std::uint64_t data_length = 0;
      std::uint8_t protocol = 0;
      std::uint64_t port = 0;
      if (!b.le(2, data_length) || !b.u8(protocol) || !b.le(2, port) || !b.text(2, env_.routing_server)) {
        return bad_token("routing");
      }
      env_.routing_port = static_cast<std::uint16_t>(port);
      return {};
    }
    case 1: case 2: case 3: case 4: case 5: case 6: case 13: case 19:
      // Text values: the new one first.
      if (!b.text(1, env_.new_value)) return bad_token("environment change");
      return {};
    default:
      return {};  // transactions and the like: nothing this client uses
  }
}

std::expected<void, TdsError> TokenDecoder::read_login_ack() {
  std::uint64_t length = 0;
  TDS_TRY_SET(length, reader_->le<2>());
  std::string_view raw;
  TDS_TRY_SET(raw, reader_->view(length, scratch_));
  Body b(raw);
  std::uint8_t interface = 0;
  std::uint64_t version = 0;
  if (!b.u8(interface) || !b.le(4, version) || !b.text(1, ack_.program)) return bad_token("login acknowledgement");
  // The version is sent most significant byte first.
  ack_.tds_version = __builtin_bswap32(static_cast<std::uint32_t>(version));
  return {};
}

std::expected<void, TdsError> TokenDecoder::read_return_value() {
  Reader& r = *reader_;
  TDS_TRY(r.skip(2));  // the ordinal
  std::uint8_t chars = 0;
  TDS_TRY_SET(chars, r.u8());
  TDS_TRY(r.skip(2ull * chars + 1 + 4 + 2));  // name, status, user type, flags
  ColumnType type;
  TDS_TRY(read_type_info(type));
  if (type.token == kBigVarChr || type.token == kBigChar || type.token == kText) {
    // Read through a column of its own so that its text has a decoder.
    columns_.push_back(Column{{}, type});
    decoders_.push_back(&decoder_for(type.collation));
    TdsValue ignored;
    auto read = read_value(type, columns_.size() - 1, ignored);
    columns_.pop_back();
    decoders_.pop_back();
    return read;
  }
  TdsValue ignored;
  return read_value(type, 0, ignored);
}

}  // namespace velloran::tds
