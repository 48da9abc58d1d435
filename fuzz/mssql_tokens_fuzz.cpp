// The SQL Server token-stream decoder and the row objects made from what
// it reads. The first byte of the input says how the rest is cut into
// packet payloads (0: not at all); the rest is the server's response. The
// decoder never reads past its bytes and holds no row past its limit;
// the rows are valid JSON text in UTF-8; and how the bytes were cut into
// packets changes nothing: the rows, and where and why it failed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "sql/mssql/mssql_rows.hpp"
#include "sql/mssql/tds_tokens.hpp"
#include "util/json.hpp"

namespace {

using namespace velloran;

constexpr std::uint64_t kRowLimit = 1 << 16;

struct Outcome {
  std::vector<std::string> rows;
  std::vector<SqlColumn> columns;
  std::vector<int> tokens;
  std::optional<std::string> error;
};

Outcome decode(std::string_view bytes, std::size_t piece) {
  tds::MemorySource source(bytes, piece);
  tds::TokenDecoder decoder(source, kRowLimit);
  Outcome out;
  std::optional<RowWriter> writer;
  // Every token reads at least one byte, so the loop ends.
  for (;;) {
    auto token = decoder.next();
    if (!token) {
      out.error = token.error().text;
      fuzz::check_utf8(*out.error, "failure text");
      return out;
    }
    out.tokens.push_back(static_cast<int>(*token));
    switch (*token) {
      case tds::Token::end: return out;
      case tds::Token::metadata: {
        std::vector<std::string> names;
        for (const tds::Column& c : decoder.columns()) {
          fuzz::check_utf8(c.name, "column name");
          names.push_back(c.name);
        }
        writer.emplace(names);
        break;
      }
      case tds::Token::row: {
        VELLORAN_FUZZ_CHECK(writer.has_value(), "a row only after its columns");
        std::uint64_t held = 0;
        for (const tds::TdsValue& v : decoder.row()) {
          if (!v.null && v.kind != tds::ValueKind::guid) held += v.data.size();
        }
        VELLORAN_FUZZ_CHECK(held <= kRowLimit, "a row holds no more than its limit");
        if (out.columns.empty()) out.columns = build_sql_columns(decoder.columns());
        std::string row = mssql_row_to_json(*writer, decoder.columns(), decoder.row());
        fuzz::check_utf8(row, "row text");
        const Json parsed = Json::parse(row, nullptr, false);
        VELLORAN_FUZZ_CHECK(parsed.is_object(), "a row is a JSON object");
        out.rows.push_back(std::move(row));
        break;
      }
      case tds::Token::error:
      case tds::Token::info: fuzz::check_utf8(decoder.message().text, "server message"); break;
      default: break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] == 0 ? SIZE_MAX : data[0];
  const std::string_view stream = fuzz::as_text(data + 1, size - 1);
  const Outcome whole = decode(stream, SIZE_MAX);
  const Outcome cut = decode(stream, piece);
  VELLORAN_FUZZ_CHECK(whole.tokens == cut.tokens, "the same tokens however the packets cut the bytes");
  VELLORAN_FUZZ_CHECK(whole.rows == cut.rows, "the same rows however the packets cut the bytes");
  VELLORAN_FUZZ_CHECK(whole.columns == cut.columns, "the same columns however the packets cut the bytes");
  VELLORAN_FUZZ_CHECK(whole.error == cut.error, "the same failure however the packets cut the bytes");
  return 0;
}
