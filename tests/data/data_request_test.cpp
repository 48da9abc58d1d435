/*
 * Unit tests for the pure helpers behind data_request, called directly with no server or vault.
 * They cover the timeout and byte-limit defaults, lenient base64 body decoding, and method and URL
 * normalization. They also check the order in which prepare_data_request applies its checks, the
 * redaction list it builds, and the JSON shape of a reply.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "data/data_request.hpp"
#include "support/printers.hpp"

namespace velloran {
namespace {

TEST(DataRequestLimits, TimeoutDefaultsAndClamps) {
  // Absent or zero gives the 30,000 ms default. Any other value is clamped into 1,000 to 300,000
  // ms.
  const std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>> cases = {
      {std::nullopt, 30'000}, {0, 30'000},        {1, 1'000},         {1'000, 1'000},
      {1'001, 1'001},         {300'000, 300'000}, {400'000, 300'000}, {UINT64_MAX, 300'000}};
  for (const auto& [given, effective] : cases) EXPECT_EQ(effective_timeout_ms(given), effective);
}

TEST(DataRequestLimits, ByteLimitDefaultsOnlyForZero) {
  // Only absent or zero picks 4,194,304 bytes (4 MiB). Every other value up to UINT64_MAX is kept,
  // with no upper bound.
  EXPECT_EQ(effective_byte_limit(std::nullopt), 4'194'304u);
  EXPECT_EQ(effective_byte_limit(0), 4'194'304u);
  EXPECT_EQ(effective_byte_limit(10), 10u);
  EXPECT_EQ(effective_byte_limit(UINT64_MAX), UINT64_MAX);
}

TEST(DecodeBase64Body, LenientReader) {
  // "YQ==YQ==" is read as Y Q Y Q: the 24 bits 011000 010000 011000 010000 give 0x61, 0x06 and
  // 0x10. "QQ" gives 12 bits, whose first 8 make 0x41.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"aGVsbG8=", "hello"},
      {"aGVs\r\nbG8", "hello"},            // broken by a line break, no padding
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
  // The URL-safe letters "-" and "_", non-ASCII bytes and "." are all refused with one fixed
  // message.
  for (const std::string bad : {"ab-c", "ab_c", "YQ\xc3\xa9", "a.b"}) {
    EXPECT_EQ(decode_base64_body(bad), std::unexpected(std::string("Request body is not valid base64."))) << bad;
  }
}

TEST(NormalizeMethod, TrimsUpperCasesAndAcceptsTokens) {
  EXPECT_EQ(normalize_method(" post "), "POST");
  EXPECT_EQ(normalize_method("propfind"), "PROPFIND");
  // The ideographic space U+3000 is trimmed just like ASCII blanks.
  EXPECT_EQ(normalize_method("\u3000get\t"), "GET");
  // The error message quotes the input exactly as given, blanks included.
  for (const std::string bad : {"GE T", "", "  ", "G\u00e9T", "GET/1"}) {
    EXPECT_EQ(normalize_method(bad), std::unexpected(config_error("Unsupported HTTP method '" + bad + "'.")));
  }
}

TEST(NormalizeDataUrl, NeedsALowerCaseHttpScheme) {
  EXPECT_EQ(normalize_data_url(" https://h/p "), "https://h/p");
  EXPECT_EQ(normalize_data_url("http://h"), "http://h");
  // The scheme must be lower case, and the message quotes the trimmed URL.
  EXPECT_EQ(normalize_data_url(" HTTP://h "), std::unexpected(config_error("Unsupported URL 'HTTP://h'.")));
  EXPECT_EQ(normalize_data_url("ftp://h"), std::unexpected(config_error("Unsupported URL 'ftp://h'.")));
}

DataRequestDto request_to(std::string url, std::string method = "GET") {
  DataRequestDto r;
  r.url = std::move(url);
  r.method = std::move(method);
  return r;
}

TEST(PrepareDataRequest, ChecksInOrder) {
  // A request that breaks every rule; mending one rule at a time shows the
  // order in which they are checked.
  DataRequestDto r = request_to("ftp://h", "GE T");
  r.headers = {{"X Bad", "1"}};
  r.body = "-";
  r.body_encoding = "base64";
  ConnectionSecrets secrets;
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"Unsupported HTTP method 'GE T'.", [&] { r.method = "get"; }},
      {"Unsupported URL 'ftp://h'.", [&] { r.url = "http://h/"; }},
      {"Invalid header name 'X Bad'.", [&] { r.headers.clear(); }},
      {"Connection \"conn-1\" is missing the secret \"missing\".", [&] { secrets["missing"] = "v"; }},
      {"Request body is not valid base64.", [&] { r.body = "aGk="; }},
  };
  // Each mend runs after its check and changes r or secrets through the reference capture, so the
  // next call fails on the next rule. The checks run in this order: method, URL, header name,
  // secret, body.
  for (const auto& [message, mend] : steps) {
    auto p = prepare_data_request(secrets, "conn-1", AuthBearer{"missing"}, r);
    ASSERT_FALSE(p) << message;
    EXPECT_EQ(p.error(), config_error(message));
    mend();
  }
  // With every rule mended, the same call succeeds.
  EXPECT_TRUE(prepare_data_request(secrets, "conn-1", AuthBearer{"missing"}, r));
}

TEST(PrepareDataRequest, BodyEncodingMustBeExactlyBase64) {
  // Only the exact string "base64" decodes "aGk=" into "hi". Other spellings, or no encoding, send
  // the text unchanged.
  for (const auto& [encoding, sent] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {"base64", "hi"}, {"BASE64", "aGk="}, {" base64", "aGk="}, {std::nullopt, "aGk="}}) {
    DataRequestDto r = request_to("http://h/", "POST");
    r.body = "aGk=";
    r.body_encoding = encoding;
    auto p = prepare_data_request({}, "", std::nullopt, r);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->body, sent);
  }
  DataRequestDto no_body = request_to("http://h/");
  no_body.body_encoding = "base64";
  // Naming an encoding without a body leaves the body absent.
  EXPECT_EQ(prepare_data_request({}, "", std::nullopt, no_body)->body, std::nullopt);
}

TEST(PrepareDataRequest, QueryModeHidesTheEncodedSecretToo) {
  DataRequestDto r = request_to(" https://h/p?a=1 ");
  r.timeout_ms = 5;
  r.max_response_bytes = 10;
  auto p = prepare_data_request({{"key", "k e y-123"}, {"other", "short"}}, "conn-1", AuthQuery{"api_key", "key"}, r);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->url, "https://h/p?a=1&api_key=k%20e%20y-123");
  // The encoded form is listed before the raw value. "other" is listed too, though no auth uses
  // it: every secret passed in is hidden. The 5 ms timeout is raised to the 1,000 ms minimum,
  // while the 10-byte limit is kept.
  EXPECT_EQ(p->redactions, (std::vector<std::string>{"k%20e%20y-123", "k e y-123", "short"}));
  EXPECT_EQ(p->timeout_ms, 1'000u);
  EXPECT_EQ(p->byte_limit, 10u);
}

TEST(DataResponseReply, MembersInOrder) {
  // Fields are status, headers, body, truncated, byte_count and duration_ms. The JSON keeps that
  // member order but sorts header names.
  DataResponse r{404, {{"b", "2"}, {"a", "1"}}, "nope", true, 4, 7};
  EXPECT_EQ(
      write_json(to_reply(r)),
      R"({"status":404,"headers":{"a":"1","b":"2"},"body":"nope","truncated":true,"byteCount":4,"durationMs":7})");
}

}  // namespace
}  // namespace velloran
