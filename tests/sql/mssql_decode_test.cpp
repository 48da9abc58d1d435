// The token decoder and the row objects, from token streams built by the
// test peer's builder, whole and cut into pieces as packets would cut them.
#include <gtest/gtest.h>

#include "sql/mssql/mssql_rows.hpp"
#include "sql/mssql/tds_tokens.hpp"
#include "support/tds_tokens.hpp"
#include "util/base64.hpp"

namespace velloran {
namespace {

namespace peer = testing::tds;
using peer::Type;

// One decode's outcome: the JSON text of each row read, the columns of the stream's first row, and
// the error that stopped the decoder, if any.
struct Decoded {
  std::vector<std::string> rows;
  std::vector<SqlColumn> columns;  // of the first row
  std::optional<tds::TdsError> error;
};

// Drives a TokenDecoder over bytes served piece bytes at a time (SIZE_MAX serves them whole) until
// the end token or an error, turning each row into JSON. max_value goes to the decoder and also
// serves as the row limit, while max_json bounds the least JSON a row makes. On an error the rows
// already decoded are returned with it.
Decoded decode(const std::string& bytes, std::size_t piece = SIZE_MAX, std::uint64_t max_value = 1 << 20,
               std::uint64_t max_json = tds::TokenDecoder::kNoLimit) {
  tds::MemorySource source(bytes, piece);
  tds::TokenDecoder decoder(source, max_value);
  decoder.set_row_limits(max_value, max_json);
  Decoded out;
  // Each metadata token replaces the writer with one keyed by the new column names, so rows of
  // later result sets use their own names.
  std::optional<RowWriter> writer;
  for (;;) {
    auto token = decoder.next();
    if (!token) {
      out.error = token.error();
      return out;
    }
    if (*token == tds::Token::end) return out;
    if (*token == tds::Token::metadata) {
      std::vector<std::string> names;
      for (const tds::Column& c : decoder.columns()) names.push_back(c.name);
      writer.emplace(names);
    } else if (*token == tds::Token::row) {
      // Only the first row's columns are kept, even across several result sets.
      if (out.columns.empty()) out.columns = build_sql_columns(decoder.columns());
      out.rows.push_back(mssql_row_to_json(*writer, decoder.columns(), decoder.row()));
    }
  }
}

// One value to round-trip: its wire type, the value the peer builder encodes, and the JSON
// expected for it.
struct Case {
  Type type;
  peer::Value value;
  std::string json;  // the member's value
};

// Wraps a single value in a one-column result named v, as a plain row or as an NBCROW with its
// null bitmap, followed by a done token with a count of one.
std::string one_value_stream(const Case& c, bool nbc) {
  peer::Tokens t;
  t.columns({{"v", c.type}});
  if (nbc) {
    t.nbc_row({c.value});
  } else {
    t.row({c.value});
  }
  t.done(peer::kDoneCount, 1);
  return t.bytes();
}

TEST(MssqlRows, WritesEveryValueKind) {
  // The expected texts show the conversions. real widens to the double 0.10000000149011612 and
  // bigint stays exact past 2^53. money becomes a JSON number, so -922337203685477.5808 shows as
  // -922337203685477.6. decimal becomes a string, with ".0" for scale 0 and no sign on zero. char
  // and nchar keep their padding. datetimeoffset moves to UTC, so 00:30 at +05:45 becomes 18:45
  // the day before. datetime2 gains +00:00 while datetime has no offset. binary becomes base64,
  // and binary(3) pads "a" with zero bytes first. xml, sql_variant and udt become null.
  const std::vector<Case> cases = {
      {Type::int_(), 7, "7"},
      {Type::bigint(), std::int64_t{9007199254740993}, "9007199254740993"},
      {Type::tinyint(), 255, "255"},
      {Type::smallint(), -5, "-5"},
      {Type::intn(4), -2147483647 - 1, "-2147483648"},
      {Type::intn(1), 0, "0"},
      {Type::real(), 0.1, "0.10000000149011612"},
      {Type::floatn(4), 0.5, "0.5"},
      {Type::float_(), 1.5, "1.5"},
      {Type::floatn(8), -2.25, "-2.25"},
      {Type::money(), "12.3456", "12.3456"},
      {Type::moneyn(8), "-922337203685477.5808", "-922337203685477.6"},
      {Type::smallmoney(), "-1.5", "-1.5"},
      {Type::bit(), true, "true"},
      {Type::bitn(), false, "false"},
      {Type::nvarchar(20), "Zoë 日本 😀", "\"Zoë 日本 😀\""},
      {Type::nchar(3), "a", "\"a  \""},
      {Type::char_(5), "ab", "\"ab   \""},
      {Type::varchar(10), "line\n\"q\"", "\"line\\n\\\"q\\\"\""},
      {Type::varchar(20, peer::Collation::cyrillic()), "Привет", "\"Привет\""},
      {Type::varchar(20, peer::Collation::greek()), "Καλημέρα", "\"Καλημέρα\""},
      {Type::varchar(20, peer::Collation::japanese()), "日本語", "\"日本語\""},
      {Type::varchar(20, peer::Collation::chinese_prc()), "中文", "\"中文\""},
      {Type::varchar(20, peer::Collation::korean()), "한국어", "\"한국어\""},
      {Type::varchar(20, peer::Collation::utf8()), "Zoë", "\"Zoë\""},
      {Type::varchar(20), "café", "\"café\""},
      {Type::text(), "long text", "\"long text\""},
      {Type::ntext(), "ñ", "\"ñ\""},
      {Type::varchar_max(), std::string(10000, 'x'), "\"" + std::string(10000, 'x') + "\""},
      {Type::nvarchar_max(), "max ✓", "\"max ✓\""},
      {Type::decimal(5, 2), "12.50", "\"12.50\""},
      {Type::numeric(10, 0), "123", "\"123.0\""},
      {Type::decimal(3, 1), "-1.5", "\"-1.5\""},
      {Type::decimal(3, 2), "-0.05", "\"-0.05\""},
      {Type::decimal(38, 0), "99999999999999999999999999999999999999", "\"99999999999999999999999999999999999999.0\""},
      {Type::decimal(38, 38), "0.00000000000000000000000000000000000001",
       "\"0.00000000000000000000000000000000000001\""},
      {Type::decimal(19, 4), "-0.0000", "\"0.0000\""},
      {Type::date(), "2024-05-01", "\"2024-05-01\""},
      {Type::date(), "0001-01-01", "\"0001-01-01\""},
      {Type::time(7), "10:00:00.1234567", "\"10:00:00.123456700\""},
      {Type::time(0), "10:00:00", "\"10:00:00\""},
      {Type::time(3), "23:59:59.999", "\"23:59:59.999\""},
      {Type::datetime2(7), "2024-05-01 10:00:00", "\"2024-05-01T10:00:00+00:00\""},
      {Type::datetime2(6), "9999-12-31 23:59:59.999999", "\"9999-12-31T23:59:59.999999+00:00\""},
      {Type::datetimeoffset(7), "2024-05-01 12:00:00 +02:00", "\"2024-05-01T10:00:00+00:00\""},
      {Type::datetimeoffset(3), "2024-01-01 00:30:00.250 +05:45", "\"2023-12-31T18:45:00.250+00:00\""},
      {Type::datetime(), "2024-05-01 10:00:00", "\"2024-05-01T10:00:00\""},
      {Type::datetime(), "2024-05-01 10:00:00.003", "\"2024-05-01T10:00:00.003333333\""},
      {Type::datetime(), "2024-05-01 10:00:00.500", "\"2024-05-01T10:00:00.500\""},
      {Type::datetime(), "1753-01-01 00:00:00", "\"1753-01-01T00:00:00\""},
      {Type::datetimen(4), "2024-05-01 10:00", "\"2024-05-01T10:00:00\""},
      {Type::smalldatetime(), "2079-06-06 23:59", "\"2079-06-06T23:59:00\""},
      {Type::uniqueidentifier(), "6f9619ff-8b86-d011-b42d-00c04fc964ff", "\"6f9619ff-8b86-d011-b42d-00c04fc964ff\""},
      {Type::varbinary(10), peer::Bytes{std::string("\x00\xff", 2)}, "\"AP8=\""},
      {Type::varbinary(10), peer::Bytes{""}, "\"\""},
      {Type::binary(3), peer::Bytes{"a"}, "\"YQAA\""},
      {Type::varbinary_max(), peer::Bytes{"abc"}, "\"YWJj\""},
      {Type::image(), peer::Bytes{"img"}, "\"aW1n\""},
      {Type::xml(), "<a>doc</a>", "null"},
      {Type::sql_variant(), 5, "null"},
      {Type::udt(), peer::Bytes{"\x01\x02"}, "null"},
  };
  for (const Case& c : cases) {
    for (bool nbc : {false, true}) {
      const std::string bytes = one_value_stream(c, nbc);
      // Each stream is read whole, one byte at a time and in 7-byte pieces, so a value split
      // across pieces must decode the same.
      for (std::size_t piece : {SIZE_MAX, std::size_t{1}, std::size_t{7}}) {
        SCOPED_TRACE(::testing::Message() << c.json << " nbc " << nbc << " piece " << piece);
        const Decoded d = decode(bytes, piece);
        ASSERT_FALSE(d.error) << d.error->text;
        ASSERT_EQ(d.rows.size(), 1u);
        EXPECT_EQ(d.rows[0], "{\"v\":" + c.json + "}");
      }
    }
  }
}

// Every nullable type given a null value, in a plain row and in an NBC row, must give a JSON null.
TEST(MssqlRows, WritesNullOfEveryNullableType) {
  // clang-format off
  const std::vector<Type> types = {
      Type::intn(4), Type::bitn(), Type::floatn(8), Type::moneyn(4), Type::datetimen(8), Type::decimal(5, 2),
      Type::uniqueidentifier(), Type::date(), Type::time(), Type::datetime2(), Type::datetimeoffset(),
      Type::nvarchar(5), Type::varchar(5), Type::nvarchar_max(), Type::varbinary(4), Type::varbinary_max(),
      Type::text(), Type::ntext(), Type::image(), Type::xml(), Type::sql_variant(),
  };
  // clang-format on
  for (const Type& t : types) {
    for (bool nbc : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "type 0x" << std::hex << int(t.token) << " nbc " << nbc);
      // 3-byte pieces split the length prefixes and null markers across reads.
      const Decoded d = decode(one_value_stream({t, nullptr, ""}, nbc), 3);
      ASSERT_FALSE(d.error) << d.error->text;
      ASSERT_EQ(d.rows.size(), 1u);
      EXPECT_EQ(d.rows[0], "{\"v\":null}");
    }
  }
  // Fixed-length types are null only through the bitmap of an NBCROW.
  for (const Type& t : {Type::int_(), Type::bit(), Type::datetime(), Type::money(), Type::real(), Type::null_type()}) {
    // Only the NBC form is built for these types.
    const Decoded d = decode(one_value_stream({t, nullptr, ""}, true));
    ASSERT_EQ(d.rows.size(), 1u);
    EXPECT_EQ(d.rows[0], "{\"v\":null}");
  }
}

TEST(MssqlRows, ChunkedValuesOfEveryShape) {
  // Each chunking option of the peer builder is read in 5-byte pieces. The second row checks that
  // empty chunked values stay an empty string or empty bytes, while a null varchar(max) becomes
  // null.
  for (peer::PlpOptions plp : {peer::PlpOptions{1, false}, peer::PlpOptions{3, true}, peer::PlpOptions{0, true}}) {
    peer::Tokens t;
    t.plp(plp);
    t.columns({{"n", Type::nvarchar_max()}, {"b", Type::varbinary_max()}, {"c", Type::varchar_max()}});
    t.row({"日本語テキスト", peer::Bytes{"bytes!"}, "plain"});
    t.row({"", peer::Bytes{""}, nullptr});
    t.done();
    const Decoded d = decode(t.bytes(), 5);
    ASSERT_FALSE(d.error) << d.error->text;
    ASSERT_EQ(d.rows.size(), 2u);
    // Members appear sorted by name, not in column order.
    EXPECT_EQ(d.rows[0], R"({"b":"Ynl0ZXMh","c":"plain","n":"日本語テキスト"})");
    EXPECT_EQ(d.rows[1], R"({"b":"","c":null,"n":""})");
  }
}

TEST(MssqlRows, KeysRowsByTheirOwnColumns) {
  peer::Tokens t;
  // Three result sets, each row keyed by its own metadata. The first shows name order, the second
  // that a later column of a repeated name wins, and the third that an empty name is kept as the
  // key "".
  t.columns({{"b", Type::int_()}, {"a", Type::int_()}}).row({1, 2}).done(peer::kDoneMore | peer::kDoneCount, 1);
  t.columns({{"n", Type::int_()}, {"n", Type::nvarchar(4)}}).row({1, "two"}).done(peer::kDoneCount, 1);
  t.columns({{"", Type::intn(4)}}).row({1}).done();
  const Decoded d = decode(t.bytes());
  ASSERT_FALSE(d.error);
  EXPECT_EQ(d.rows, (std::vector<std::string>{R"({"a":2,"b":1})", R"({"n":"two"})", R"({"":1})"}));
  // The column list keeps declaration order and comes only from the first result set.
  EXPECT_EQ(d.columns, (std::vector<SqlColumn>{{"b", "Int4"}, {"a", "Int4"}}));
}

TEST(MssqlRows, NamesTheColumnTypes) {
  // clang-format off
  const std::vector<std::pair<Type, std::string>> cases = {
      {Type::null_type(), "Null"},   {Type::tinyint(), "Int1"},        {Type::bit(), "Bit"},
      {Type::smallint(), "Int2"},    {Type::int_(), "Int4"},           {Type::bigint(), "Int8"},
      {Type::smalldatetime(), "Datetime4"}, {Type::real(), "Float4"},  {Type::float_(), "Float8"},
      {Type::money(), "Money"},      {Type::smallmoney(), "Money4"},   {Type::datetime(), "Datetime"},
      {Type::uniqueidentifier(), "Guid"}, {Type::intn(1), "Int1"},     {Type::intn(2), "Int2"},
      {Type::intn(4), "Int4"},       {Type::intn(8), "Int8"},          {Type::bitn(), "Bitn"},
      {Type::decimal(5, 2), "Decimaln"}, {Type::numeric(5, 2), "Numericn"}, {Type::floatn(4), "Float4"},
      {Type::floatn(8), "Float8"},   {Type::moneyn(4), "Money"},       {Type::moneyn(8), "Money"},
      {Type::datetimen(4), "Datetimen"}, {Type::datetimen(8), "Datetimen"}, {Type::date(), "Daten"},
      {Type::time(), "Timen"},       {Type::datetime2(), "Datetime2"}, {Type::datetimeoffset(), "DatetimeOffsetn"},
      {Type::varbinary(5), "BigVarBin"}, {Type::varchar(5), "BigVarChar"}, {Type::binary(5), "BigBinary"},
      {Type::char_(5), "BigChar"},   {Type::nvarchar(5), "NVarchar"},  {Type::nchar(5), "NChar"},
      {Type::xml(), "Xml"},          {Type::udt(), "Udt"},             {Type::text(), "Text"},
      {Type::image(), "Image"},      {Type::ntext(), "NText"},         {Type::sql_variant(), "SSVariant"},
  };
  // clang-format on
  for (const auto& [type, name] : cases) {
    // A null sent through the NBC bitmap lets fixed-length types give a row too. intn and floatn
    // are named by their width, so intn(2) gives Int2, while moneyn and datetimen keep one name
    // for both widths.
    peer::Tokens t;
    t.columns({{"c", type}}).nbc_row({nullptr}).done();
    const Decoded d = decode(t.bytes());
    ASSERT_FALSE(d.error) << name;
    ASSERT_EQ(d.columns.size(), 1u) << name;
    EXPECT_EQ(d.columns[0].type, name);
  }
}

TEST(MssqlDecoder, ReadsMessagesEnvironmentAndDone) {
  peer::Tokens t;
  t.env_database("sales", "master").env_packet_size(8192).env_collation(peer::Collation::latin1());
  t.info(5701, "Changed database context to 'sales'.").login_ack("Microsoft SQL Server");
  t.error(208, "Invalid object name 'missing'.", 16).done(peer::kDoneError);
  // The decoder reads 2-byte pieces with a value limit of 1024, and reports every token,
  // environment changes included, in stream order.
  tds::MemorySource source(t.bytes(), 2);
  tds::TokenDecoder d(source, 1024);
  std::vector<tds::Token> seen;
  for (auto token = d.next(); token && *token != tds::Token::end; token = d.next()) {
    seen.push_back(*token);
    // Packet size arrives as decimal text, while the collation arrives as its raw bytes.
    if (*token == tds::Token::env_change && d.env_change().type == tds::kEnvPacketSize) {
      EXPECT_EQ(d.env_change().new_value, "8192");
    }
    if (*token == tds::Token::env_change && d.env_change().type == tds::kEnvCollation) {
      EXPECT_EQ(d.env_change().new_value, peer::Collation::latin1().bytes());
    }
    if (*token == tds::Token::login_ack) {
      EXPECT_EQ(d.login_ack().tds_version, 0x74000004u);
    }
  }
  using T = tds::Token;
  EXPECT_EQ(seen,
            (std::vector<T>{T::env_change, T::env_change, T::env_change, T::info, T::login_ack, T::error, T::done}));
  // After the loop, message() holds the error read last, not the earlier info message, and the
  // done token's error flag makes failed() true.
  EXPECT_EQ(d.message().number, 208u);
  EXPECT_EQ(d.message().text, "Invalid object name 'missing'.");
  EXPECT_TRUE(d.done().failed());
}

// A broken or hostile server: each case fails with a text, never reads
// past its bytes, and holds no value longer than the limit.
TEST(MssqlDecoder, RefusesBrokenStreams) {
  // A well-formed stream of metadata, one row and a done token that takes its last 13 bytes.
  peer::Tokens good;
  good.columns({{"s", Type::nvarchar(10)}}).row({"hello"}).done();
  const std::string& bytes = good.bytes();
  // Every prefix from one byte up to two short of the whole stream is decoded in 3-byte pieces.
  for (std::size_t cut = 1; cut + 1 < bytes.size(); ++cut) {
    // Cut inside a token: always a failure, never a row made of missing
    // bytes. Only the ends of the metadata (20 bytes) and of the row are
    // token boundaries.
    const Decoded d = decode(bytes.substr(0, cut), 3);
    if (!d.error) {
      // A prefix that ends at a token boundary reads as a shorter, complete stream; the row ends
      // where the 13-byte done token starts.
      EXPECT_TRUE(cut == 20 || cut == bytes.size() - 13) << cut;
      continue;
    }
    EXPECT_EQ(d.error->kind, tds::TdsError::Kind::failure);
  }

  // Puts raw bytes in place of the row's one value, so the value's length prefix and contents can
  // be malformed on purpose.
  auto with_raw_value = [](Type type, std::string raw) {
    peer::Tokens t;
    t.columns({{"v", type}}).row({peer::Raw{std::move(raw)}}).done();
    return t.bytes();
  };
  struct Bad {
    std::string bytes;
    std::string_view text;
  };
  // Chunked values whose chunk lengths run past the stream. One announces 2^40 bytes and a chunk
  // of 0x7FFFFFFF; the other uses the unknown-length total with a chunk of 0xFFFFFFF0.
  std::string huge_plp;
  peer::put_u64(huge_plp, 1ull << 40);
  peer::put_u32(huge_plp, 0x7FFFFFFF);
  std::string unknown_plp;
  peer::put_u64(unknown_plp, 0xFFFFFFFFFFFFFFFEull);
  peer::put_u32(unknown_plp, 0xFFFFFFF0);
  // Announces 2 bytes but sends a 4-byte chunk before the closing zero-length chunk.
  std::string long_chunk;
  peer::put_u64(long_chunk, 2);
  peer::put_u32(long_chunk, 4);
  long_chunk += "abcd";
  peer::put_u32(long_chunk, 0);
  // Each case pairs a stream with a phrase its error text must contain. They cover lengths over a
  // column's size, a length an int column cannot take, a time past midnight, a row token with no
  // metadata, unknown token and type bytes, and a malformed message token.
  const std::vector<Bad> cases = {
      {with_raw_value(Type::nvarchar(10), std::string("\x28\x23", 2) + "xx"), "longer than its column"},
      {with_raw_value(Type::intn(4), std::string("\x03\x01\x02\x03", 4)), "3 bytes"},
      {with_raw_value(Type::intn(2), std::string("\x08", 1) + std::string(8, '\0')), "longer than its column"},
      {with_raw_value(Type::varbinary_max(), long_chunk), "longer than it announced"},
      {with_raw_value(Type::time(7), std::string("\x05\xff\xff\xff\xff\xff", 6)), "beyond midnight"},
      {std::string("\xD1\x01", 2), "a row before its columns"},
      {std::string("\x42", 1), "unknown token 0x42"},
      {peer::Tokens().columns({{"v", Type::int_()}}).bytes().substr(0, 9) + "\x99", "unknown type 0x99"},
      {std::string("\xAA\x04\x00\x01\x02\x03\x04", 7), "malformed message"},
  };
  for (const Bad& b : cases) {
    // Read in 4-byte pieces with the default limits.
    const Decoded d = decode(b.bytes, 4);
    ASSERT_TRUE(d.error) << b.text;
    EXPECT_NE(d.error->text.find(b.text), std::string::npos) << d.error->text;
  }
  // A length past what the stream holds is a broken stream however long it
  // is, past the row's limit or not: the decoder reads past a value it will
  // not hold to find out.
  std::string long_text;
  // A text value: a pointer length of 16 and 24 filler bytes, then a four-byte length of
  // 0xFFFFFFFF.
  peer::put_u8(long_text, 16);
  long_text += std::string(24, 'p');
  peer::put_u32(long_text, 0xFFFFFFFF);
  for (const auto& [type, raw] : {std::pair{Type::varbinary_max(), huge_plp},
                                  std::pair{Type::varbinary_max(), unknown_plp}, std::pair{Type::text(), long_text}}) {
    // A 1 MiB limit and one of 2^62 must give the same error, so the end of the stream decides it,
    // not the limit.
    for (std::uint64_t limit : {std::uint64_t{1} << 20, std::uint64_t{1} << 62}) {
      const Decoded d = decode(with_raw_value(type, raw), 3, limit);
      ASSERT_TRUE(d.error);
      EXPECT_EQ(d.error->kind, tds::TdsError::Kind::failure);
      EXPECT_EQ(d.error->text, "the server's response ended in the middle of a token");
    }
  }
}

// A row that would hold more than the limit is given up once it passes it,
// whichever value takes it there and however its values come; the values
// that are never shown do not count.
TEST(MssqlDecoder, BoundsEachRowAsAWhole) {
  // Rows are limited to 64 bytes and read in 5-byte pieces, with and without chunking. The first
  // row holds 40 + 2 + 2 = 44 bytes, because its xml shows as null and counts nothing. The second
  // row fails with value_too_long, so decoding stops before the third.
  const std::string a40(40, 'a');
  for (peer::PlpOptions plp : {peer::PlpOptions{}, peer::PlpOptions{7, true}}) {
    SCOPED_TRACE(plp.chunk);
    peer::Tokens t;
    t.plp(plp).columns(
        {{"a", Type::varbinary(100)}, {"b", Type::nvarchar_max()}, {"c", Type::varchar_max()}, {"x", Type::xml()}});
    t.row({peer::Bytes{a40}, "bb", "cc", std::string(500, 'x')});    // 44 bytes held
    t.row({peer::Bytes{a40}, std::string(20, 'b'), "cc", nullptr});  // past 64 at b
    t.row({peer::Bytes{"a"}, "b", "c", nullptr});
    t.done();
    const Decoded d = decode(t.bytes(), 5, 64);
    ASSERT_EQ(d.rows.size(), 1u);
    EXPECT_EQ(d.rows[0], R"({"a":")" + encode_base64(a40) + R"(","b":"bb","c":"cc","x":null})");
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->kind, tds::TdsError::Kind::value_too_long);
  }
  // Text counts as the text it becomes: 60 bytes of UTF-16 hold 30 of UTF-8.
  peer::Tokens n;
  n.columns({{"b", Type::nvarchar_max()}, {"c", Type::nvarchar(40)}}).row({std::string(30, 'b'), std::string(30, 'c')});
  n.done();
  // The two values count 60 against a limit of 100, although 120 bytes arrive.
  const Decoded fits = decode(n.bytes(), SIZE_MAX, 100);
  ASSERT_FALSE(fits.error) << fits.error->text;
  EXPECT_EQ(fits.rows.size(), 1u);
}

// The least JSON text a row's values make bounds it too: bytes count as their
// base64, UTF-16 text as the text it becomes, other text byte for byte, and
// a column that a later one of the same name hides not at all.
TEST(MssqlDecoder, BoundsEachRowByTheLeastJsonItMakes) {
  // One JSON-bound case: its columns, the single row's values, and whether the row passes a
  // 64-byte JSON bound.
  struct Case {
    std::string name;
    std::vector<peer::Column> columns;
    std::vector<peer::Value> values;
    bool fits;
  };
  const std::string b48(48, 'b');
  // 48 bytes make 64 base64 characters, exactly the bound, and 49 make 68. 24 bytes make 32
  // characters, which with 33 characters of text gives 65. The hidden column's 99 bytes would make
  // 132 but count nothing.
  const std::vector<Case> cases = {
      {"48 bytes, 64 characters of base64", {{"v", Type::varbinary_max()}}, {peer::Bytes{b48}}, true},
      {"49 bytes", {{"v", Type::varbinary_max()}}, {peer::Bytes{b48 + "b"}}, false},
      {"49 bytes of a varbinary(100)", {{"v", Type::varbinary(100)}}, {peer::Bytes{b48 + "b"}}, false},
      {"64 characters of UTF-16", {{"v", Type::nvarchar_max()}}, {std::string(64, 'n')}, true},
      {"65 characters of UTF-16", {{"v", Type::nvarchar_max()}}, {std::string(65, 'n')}, false},
      {"65 characters of a code page", {{"v", Type::varchar(100)}}, {std::string(65, 'c')}, false},
      {"two values that pass it together",
       {{"v", Type::varbinary_max()}, {"w", Type::nvarchar_max()}},
       {peer::Bytes{std::string(24, 'b')}, std::string(33, 'n')},
       false},
      {"a hidden column",
       {{"v", Type::varbinary_max()}, {"v", Type::int_()}},
       {peer::Bytes{std::string(99, 'b')}, 1},
       true},
  };
  for (const Case& c : cases) {
    for (peer::PlpOptions plp : {peer::PlpOptions{}, peer::PlpOptions{7, true}}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", chunks of " << plp.chunk);
      peer::Tokens t;
      t.plp(plp).columns(c.columns).row(c.values).done();
      // Values up to 1 MiB are allowed, so only the JSON bound of 64 can refuse a row, and a
      // refused row yields no row at all.
      const Decoded d = decode(t.bytes(), 5, 1 << 20, 64);
      if (c.fits) {
        ASSERT_FALSE(d.error) << d.error->text;
        EXPECT_EQ(d.rows.size(), 1u);
      } else {
        ASSERT_TRUE(d.error);
        EXPECT_EQ(d.error->kind, tds::TdsError::Kind::value_too_long);
        EXPECT_TRUE(d.rows.empty());
      }
    }
  }
}

TEST(MssqlRows, BindsEachValueKind) {
  // bind_mssql_param picks the parameter kind from the value's type; a null binds as null text.
  EXPECT_EQ(bind_mssql_param(true).kind, tds::RpcParam::Kind::bit);
  EXPECT_EQ(bind_mssql_param(std::int64_t{42}).bigint, 42);
  EXPECT_EQ(bind_mssql_param(2.5).float64, 2.5);
  EXPECT_EQ(bind_mssql_param(std::string("t")).text, "t");
  EXPECT_EQ(bind_mssql_param(SqlNull{}).kind, tds::RpcParam::Kind::null_text);
  const std::vector<tds::RpcParam> params = {
      bind_mssql_param(SqlNull{}),
      bind_mssql_param(true),
      bind_mssql_param(std::int64_t{42}),
      bind_mssql_param(2.5),
      bind_mssql_param(std::string(4000, 'a')),
      bind_mssql_param(std::string(4001, 'a')),
      bind_mssql_param([] {
        std::string s;
        for (int i = 0; i < 2000; ++i) s += "€";  // three bytes each
        return s;
      }()),
  };
  // Parameters are named @P1 onward in order, and null is declared nvarchar(4000). A
  // 4000-character string fits nvarchar(4000), while 4001 needs max. The 2000 euro signs are only
  // 2000 characters yet are declared max, so the bound does not count characters.
  EXPECT_EQ(tds::declaration_list(params),
            "@P1 nvarchar(4000),@P2 bit,@P3 bigint,@P4 float(53),@P5 nvarchar(4000),@P6 nvarchar(max),"
            "@P7 nvarchar(max)");
  // An empty list gives an empty declaration.
  EXPECT_EQ(tds::declaration_list({}), "");
}

}  // namespace
}  // namespace velloran
