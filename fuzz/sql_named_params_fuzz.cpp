// The ":name" scanner of SQL statements. The input gives the placeholder
// style, up to five bound parameters (names and values of each kind) and
// the statement. On success every placeholder took one value: "?" one per
// occurrence, numbered styles one per distinct name, and every bound name
// was used; valid UTF-8 stays valid; messages are valid UTF-8.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "sql/named_params.hpp"

namespace {

velloran::Json value_of_kind(FuzzedDataProvider& in) {
  using velloran::Json;
  switch (in.ConsumeIntegralInRange(0, 6)) {
    case 0: return nullptr;
    case 1: return in.ConsumeBool();
    case 2: return in.ConsumeIntegral<std::int64_t>();
    case 3: return in.ConsumeIntegral<std::uint64_t>();
    case 4: return in.ConsumeFloatingPoint<double>();
    case 5: return Json::array({1});
    default: return velloran::utf8_lossy(in.ConsumeRandomLengthString(16));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velloran;
  // A byte of style, a byte of parameter count, then the names and values,
  // then the statement.
  if (size < 2) return 0;
  const auto style = static_cast<PlaceholderStyle>(data[0] % 3);
  const int count = data[1] % 6;
  FuzzedDataProvider in(data + 2, size - 2);
  Json params = Json::object();
  for (int n = count; n > 0; --n) {
    params[utf8_lossy(in.ConsumeRandomLengthString(12))] = value_of_kind(in);
  }
  const std::string statement = in.ConsumeRemainingBytesAsString();

  auto prepared = prepare_sql_statement(statement, params, style);
  if (!prepared) {
    fuzz::check_utf8(prepared.error().message, "error message is not valid UTF-8");
    VELLORAN_FUZZ_CHECK(prepared.error().kind == ErrorKind::config, "error kind");
    return 0;
  }
  if (is_valid_utf8(statement)) fuzz::check_utf8(prepared->text, "prepared text is not valid UTF-8");
  const auto marks = [](const std::string& s) { return std::ranges::count(s, '?'); };
  if (style == PlaceholderStyle::question_mark) {
    const auto added = marks(prepared->text) - marks(statement);
    VELLORAN_FUZZ_CHECK(added >= 0 && static_cast<std::size_t>(added) == prepared->values.size(),
                        "one value per \"?\"");
    VELLORAN_FUZZ_CHECK(prepared->values.size() >= params.size(), "every bound name used");
  } else {
    VELLORAN_FUZZ_CHECK(marks(prepared->text) == marks(statement), "numbered placeholders add no \"?\"");
    VELLORAN_FUZZ_CHECK(params.empty() || prepared->values.size() == params.size(),
                        "one value per distinct name, every bound name used");
  }
  return 0;
}
