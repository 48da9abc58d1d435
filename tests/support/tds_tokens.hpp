// Builds TDS token streams for the scripted TDS peer (support/tds_peer.hpp):
// column metadata for every SQL Server type, ROW and NBCROW values encoded by
// their column's type, DONE tokens with counts, errors, environment changes.
//
//     using namespace velloran::testing::tds;
//     Tokens reply;
//     reply.columns({{"id", Type::int_()}, {"name", Type::nvarchar(50)}, {"at", Type::datetime2(7)}})
//          .row({1, "Zoë", "2024-05-01 10:00:00.1234567"})
//          .nbc_row({2, nullptr, nullptr})
//          .done_in_proc(kDoneMore | kDoneCount, 2)
//          .end_rpc();
//
// Values are given in their text form where SQL Server has one: decimals
// "12.50", money "12.3456" (or a double), dates "2024-05-01", times
// "10:00:00.1234567", datetimes "2024-05-01 10:00:00.003" (datetime's fraction
// is rounded to 1/300 s), datetimeoffset "2024-05-01 12:00:00 +02:00",
// uniqueidentifiers "6f9619ff-8b86-d011-b42d-00c04fc964ff". Text for char,
// varchar and text columns is UTF-8 here and encoded in the column
// collation's code page; n-types become UTF-16. Bytes{...} is a binary value;
// Raw{...} is sent exactly as given (length prefix included), for values no
// helper makes. Builder mistakes (a value a column cannot hold) throw
// std::invalid_argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velloran::testing::tds {

// Type tokens of TYPE_INFO.
enum TypeToken : std::uint8_t {
  kNull = 0x1F,
  kInt1 = 0x30,
  kBit = 0x32,
  kInt2 = 0x34,
  kInt4 = 0x38,
  kDatetime4 = 0x3A,
  kFloat4 = 0x3B,
  kMoney = 0x3C,
  kDatetime = 0x3D,
  kFloat8 = 0x3E,
  kMoney4 = 0x7A,
  kInt8 = 0x7F,
  kGuid = 0x24,
  kIntN = 0x26,
  kBitN = 0x68,
  kDecimalN = 0x6A,
  kNumericN = 0x6C,
  kFloatN = 0x6D,
  kMoneyN = 0x6E,
  kDatetimeN = 0x6F,
  kDateN = 0x28,
  kTimeN = 0x29,
  kDatetime2N = 0x2A,
  kDatetimeOffsetN = 0x2B,
  kBigVarBinary = 0xA5,
  kBigVarChar = 0xA7,
  kBigBinary = 0xAD,
  kBigChar = 0xAF,
  kNVarChar = 0xE7,
  kNChar = 0xEF,
  kXml = 0xF1,
  kUdt = 0xF0,
  kText = 0x23,
  kImage = 0x22,
  kNText = 0x63,
  kVariant = 0x62,
};

// DONE, DONEPROC and DONEINPROC status bits.
enum DoneStatus : std::uint16_t {
  kDoneFinal = 0x00,
  kDoneMore = 0x01,
  kDoneError = 0x02,
  kDoneInXact = 0x04,
  kDoneCount = 0x10,
  kDoneAttention = 0x20,
  kDoneServerError = 0x100,
};

// A collation as TDS sends it (5 bytes), with the code page that its
// single-byte text is encoded in (an iconv name; "UTF-8" for UTF-8 collations).
struct Collation {
  std::uint32_t info = 0x00D00409;  // LCID in bits 0-19, flags, version in bits 28-31
  std::uint8_t sort_id = 52;
  std::string code_page = "CP1252";

  std::string bytes() const;
  bool operator==(const Collation&) const = default;

  static Collation latin1();  // SQL_Latin1_General_CP1_CI_AS: sort id 52, code page 1252
  static Collation windows(std::uint32_t lcid, std::string code_page, std::uint32_t flags = 0x00D00000);
  static Collation cyrillic();     // Cyrillic_General_CI_AS: LCID 0x0419, code page 1251
  static Collation greek();        // Greek_CI_AS: LCID 0x0408, code page 1253
  static Collation japanese();     // Japanese_CI_AS: LCID 0x0411, code page 932
  static Collation chinese_prc();  // Chinese_PRC_CI_AS: LCID 0x0804, code page 936
  static Collation korean();       // Korean_Wansung_CI_AS: LCID 0x0412, code page 949
  static Collation utf8();         // Latin1_General_100_CI_AS_SC_UTF8
};

// A column's TYPE_INFO. Build it with the named constructors.
struct Type {
  std::uint8_t token = kNull;
  std::uint32_t length = 0;  // the maximum length; 0xFFFF for a (max) type
  std::uint8_t precision = 0;
  std::uint8_t scale = 0;
  std::optional<Collation> collation;
  std::string udt_name;  // user-defined types: the type's name

  // TYPE_INFO bytes as in column metadata.
  std::string type_info() const;
  // Values in PLP chunks: (max) types, xml and user-defined types.
  bool plp() const;
  bool fixed() const;  // fixed-length types, which only NBCROW can make NULL

  static Type null_type();
  static Type tinyint();
  static Type smallint();
  static Type int_();
  static Type bigint();
  static Type intn(std::uint8_t bytes);  // nullable tinyint .. bigint: 1, 2, 4, 8
  static Type bit();
  static Type bitn();
  static Type real();
  static Type float_();
  static Type floatn(std::uint8_t bytes);  // 4 or 8
  static Type money();
  static Type smallmoney();
  static Type moneyn(std::uint8_t bytes);  // 4 or 8
  static Type datetime();
  static Type smalldatetime();
  static Type datetimen(std::uint8_t bytes);  // 4 (smalldatetime) or 8
  static Type decimal(std::uint8_t precision, std::uint8_t scale);
  static Type numeric(std::uint8_t precision, std::uint8_t scale);
  static Type uniqueidentifier();
  static Type date();
  static Type time(std::uint8_t scale = 7);
  static Type datetime2(std::uint8_t scale = 7);
  static Type datetimeoffset(std::uint8_t scale = 7);
  static Type char_(std::uint16_t n, Collation c = Collation::latin1());
  static Type varchar(std::uint16_t n, Collation c = Collation::latin1());
  static Type varchar_max(Collation c = Collation::latin1());
  static Type text(Collation c = Collation::latin1());
  static Type nchar(std::uint16_t chars);
  static Type nvarchar(std::uint16_t chars);
  static Type nvarchar_max();
  static Type ntext();
  static Type binary(std::uint16_t n);
  static Type varbinary(std::uint16_t n);
  static Type varbinary_max();
  static Type image();
  static Type xml();
  static Type sql_variant();
  static Type udt(std::string name = "geography");
};

struct Column {
  std::string name;
  Type type;
  std::uint16_t flags = 0x0001;  // nullable
};

struct Bytes {
  std::string data;
};
struct Raw {
  std::string data;
};

class Value {
 public:
  enum class Kind { null, boolean, integer, number, text, bytes, raw };

  Value() = default;  // NULL
  Value(std::nullptr_t) {}
  Value(bool b) : kind_(Kind::boolean), i_(b ? 1 : 0) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I i) : kind_(Kind::integer), i_(static_cast<std::int64_t>(i)) {}
  Value(double d) : kind_(Kind::number), d_(d) {}
  Value(const char* s) : kind_(Kind::text), s_(s) {}
  Value(std::string s) : kind_(Kind::text), s_(std::move(s)) {}
  Value(std::string_view s) : kind_(Kind::text), s_(s) {}
  Value(Bytes b) : kind_(Kind::bytes), s_(std::move(b.data)) {}
  Value(Raw r) : kind_(Kind::raw), s_(std::move(r.data)) {}

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  std::int64_t integer() const { return i_; }  // booleans: 0 or 1
  double number() const { return d_; }
  const std::string& str() const { return s_; }  // text, bytes or raw

 private:
  Kind kind_ = Kind::null;
  std::int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
};

// How PLP values are cut into chunks.
struct PlpOptions {
  std::size_t chunk = 0;        // bytes per chunk; 0: one chunk
  bool unknown_length = false;  // total length sent as "unknown"
};

// The bytes of one value of `type`, as a ROW carries it.
std::string encode_value(const Type& type, const Value& value, const PlpOptions& plp = {});

class Tokens {
 public:
  Tokens() = default;

  // COLMETADATA; later rows are encoded by these columns.
  Tokens& columns(std::vector<Column> columns);
  // COLMETADATA announcing no columns (0xFFFF).
  Tokens& no_columns();
  Tokens& row(const std::vector<Value>& values);
  // NBCROW: NULL values go into the bitmap.
  Tokens& nbc_row(const std::vector<Value>& values);

  Tokens& done(std::uint16_t status = kDoneFinal, std::uint64_t rows = 0, std::uint16_t command = 0xC1);
  Tokens& done_in_proc(std::uint16_t status = kDoneMore, std::uint64_t rows = 0, std::uint16_t command = 0xC1);
  Tokens& done_proc(std::uint16_t status = kDoneFinal, std::uint64_t rows = 0, std::uint16_t command = 0xE0);
  Tokens& return_status(std::int32_t status);
  // RETURNSTATUS 0 and a final DONEPROC, as a stored procedure call ends.
  Tokens& end_rpc();

  Tokens& error(std::int32_t number, std::string_view message, std::uint8_t severity = 16, std::uint8_t state = 1,
                std::int32_t line = 1);
  Tokens& info(std::int32_t number, std::string_view message, std::uint8_t severity = 0, std::uint8_t state = 1);

  Tokens& env_database(std::string_view now, std::string_view before = "");
  Tokens& env_language(std::string_view now, std::string_view before = "");
  Tokens& env_packet_size(std::uint32_t now, std::uint32_t before = 4096);
  Tokens& env_collation(const Collation& now);
  Tokens& env_routing(std::string_view host, std::uint16_t port);
  Tokens& login_ack(std::string_view program = "Microsoft SQL Server", std::uint32_t tds_version = 0x74000004);

  Tokens& raw(std::string_view bytes);
  Tokens& plp(PlpOptions options);

  const std::string& bytes() const { return bytes_; }
  const std::vector<Column>& current_columns() const { return columns_; }

 private:
  std::string bytes_;
  std::vector<Column> columns_;
  PlpOptions plp_;
};

// Little-endian writers and UTF-16 text, shared by the builder and the peer.
void put_u8(std::string& out, std::uint8_t v);
void put_u16(std::string& out, std::uint16_t v);
void put_u32(std::string& out, std::uint32_t v);
void put_u64(std::string& out, std::uint64_t v);
std::string utf16le(std::string_view utf8);
std::string from_utf16le(std::string_view bytes);
// B_VARCHAR (length in one byte) and US_VARCHAR (two bytes), UTF-16.
void put_b_varchar(std::string& out, std::string_view utf8);
void put_us_varchar(std::string& out, std::string_view utf8);

// A bounds-checked little-endian reader; reading past the end throws
// std::out_of_range.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  std::uint8_t u8();
  std::uint8_t peek() const;  // the next byte; throws at the end
  std::uint16_t u16();
  std::uint16_t u16_be();
  std::uint32_t u32();
  std::uint64_t u64();
  std::string_view take(std::size_t n);
  std::string b_varchar();   // UTF-16 with a one-byte length in characters, as UTF-8
  std::string us_varchar();  // the same with a two-byte length
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return data_.size() - pos_; }
  bool done() const { return pos_ == data_.size(); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// A TYPE_INFO as a parameter of an RPC request carries it.
Type read_type_info(Reader& in);

struct ReadValue {
  bool null = false;
  std::string data;  // the value's bytes without the length prefix; PLP chunks joined
};
// One value of `type` as an RPC parameter carries it.
ReadValue read_value(Reader& in, const Type& type);

}  // namespace velloran::testing::tds
