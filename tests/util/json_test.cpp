#include <gtest/gtest.h>

#include "util/json.hpp"

namespace velloran {
namespace {

TEST(Json, KeepsIntegerKindsAndTheWholeUnsignedRange) {
  auto doc = parse_json(R"({"u":18446744073709551615,"i":-5,"f":1.0,"e":1e3})");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->value["u"].is_number_unsigned());
  EXPECT_EQ(doc->value["u"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_TRUE(doc->value["i"].is_number_integer());
  EXPECT_TRUE(doc->value["f"].is_number_float());
  EXPECT_TRUE(doc->value["e"].is_number_float());
  EXPECT_EQ(write_json(doc->value), R"({"e":1000.0,"f":1.0,"i":-5,"u":18446744073709551615})");
}

TEST(Json, AppendJsonStringWritesAsWriteJsonDoes) {
  const std::string cases[] = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      std::string("\0\x01\x1f\x7f\b\f\n\r\t", 9),
      "caf\xc3\xa9 \xf0\x9f\x98\x80 \xe4\xb8\xad",
      "bad \xff\xfe and cut \xe4\xb8",
  };
  for (const std::string& text : cases) {
    std::string out = "x";
    append_json_string(out, text);
    EXPECT_EQ(out, "x" + write_json(Json(text))) << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace velloran
