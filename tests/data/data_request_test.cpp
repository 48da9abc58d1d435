#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/data_request.hpp"

namespace velloran {
namespace {

TEST(DataRequestLimits, TimeoutDefaultsAndClamps) {
  const std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>> cases = {
      {std::nullopt, 30'000}, {0, 30'000}, {1, 1'000}, {1'000, 1'000}, {1'001, 1'001},
      {300'000, 300'000},     {400'000, 300'000},      {UINT64_MAX, 300'000}};
  for (const auto& [given, effective] : cases) EXPECT_EQ(effective_timeout_ms(given), effective);
}

TEST(DataRequestLimits, ByteLimitDefaultsOnlyForZero) {
  EXPECT_EQ(effective_byte_limit(std::nullopt), 4'194'304u);
  EXPECT_EQ(effective_byte_limit(0), 4'194'304u);
  EXPECT_EQ(effective_byte_limit(10), 10u);
  EXPECT_EQ(effective_byte_limit(UINT64_MAX), UINT64_MAX);
}

TEST(DecodeBase64Body, LenientReader) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"aGVsbG8=", "hello"},
      {"aGVs\r\nbG8", "hello"},          // broken by a line break, no padding
      {" a G V s b G 8 = = = ", "hello"},  // blanks anywhere, "=" in any number
      // A padded piece followed by another: one bit stream, not two pieces.
      {"YQ==YQ==", "a\x06\x10"},
      {"", ""},
      {"QQ", "A"},  // leftover bits are dropped
      {"/+/+", "\xff\xef\xfe"},
  };
  for (const auto& [in, out] : cases) {
    auto r = decode_base64_body(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, out) << in;
  }
  for (const std::string bad : {"ab-c", "ab_c", "YQ\xc3\xa9", "a.b"}) {
    EXPECT_EQ(decode_base64_body(bad), std::unexpected(std::string("Request body is not valid base64."))) << bad;
  }
}

TEST(NormalizeMethod, TrimsUpperCasesAndAcceptsTokens) {
  EXPECT_EQ(normalize_method(" post "), "POST");
  EXPECT_EQ(normalize_method("propfind"), "PROPFIND");
  EXPECT_EQ(normalize_method("\u3000get\t"), "GET");
  for (const std::string bad : {"GE T", "", "  ", "G\u00e9T", "GET/1"}) {
    EXPECT_EQ(normalize_method(bad), std::unexpected(config_error("Unsupported HTTP method '" + bad + "'.")));
  }
}

TEST(NormalizeDataUrl, NeedsALowerCaseHttpScheme) {
  EXPECT_EQ(normalize_data_url(" https://h/p "), "https://h/p");
  EXPECT_EQ(normalize_data_url("http://h"), "http://h");
  EXPECT_EQ(normalize_data_url(" HTTP://h "), std::unexpected(config_error("Unsupported URL 'HTTP://h'.")));
  EXPECT_EQ(normalize_data_url("ftp://h"), std::unexpected(config_error("Unsupported URL 'ftp://h'.")));
}

TEST(DataResponseReply, MembersInOrder) {
  DataResponse r{404, {{"b", "2"}, {"a", "1"}}, "nope", true, 4, 7};
  EXPECT_EQ(write_json(to_reply(r)),
            R"({"status":404,"headers":{"a":"1","b":"2"},"body":"nope","truncated":true,"byteCount":4,"durationMs":7})");
}

}  // namespace
}  // namespace velloran
