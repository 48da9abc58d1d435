// data_request as a whole, in process: secrets from an in-memory vault, a
// scripted local server on the other end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/data_request.hpp"
#include "support/printers.hpp"
#include "support/test_server.hpp"
#include "util/base64.hpp"
#include "vault/vault_fixture.hpp"

namespace velloran {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestServer;

// Each fixture secret is planted under "conn:" + this id + ":" + the secret's name, and that is
// where the command finds it.
constexpr std::string_view kConnection = "conn-test_1";
// Obviously fake values, long enough to be redacted.
const std::string kToken = "fake-token-0001";
// kPassword holds a space and an ampersand, so query mode must percent-encode it; the query case
// below expects "fake-pass%20word%263".
const std::string kUser = "fake-user-0002";
const std::string kPassword = "fake-pass word&3";

// Builds on MemoryVault, whose store and id helper hold the planted secrets; each test gets fresh
// secrets and a fresh echo server.
class DataRequestCommand : public testing::MemoryVault {
 protected:
  DataRequestCommand() {
    for (const auto& [name, value] :
         {std::pair{"token", kToken}, std::pair{"user", kUser}, std::pair{"password", kPassword},
          std::pair{"accessToken", kToken}, std::pair{"short", std::string("seven77")}}) {
      // accessToken shares kToken, so both OAuth2 modes send the same bearer value. "short" holds
      // a seven-byte value that redaction leaves visible.
      store->plant(id("conn:" + std::string(kConnection) + ":" + name), value);
    }
  }

  // Sets only url and method. Timeout, byte limit, headers and body stay empty, so the command's
  // own defaults apply.
  static DataRequestDto request_to(std::string url, std::string method = "GET") {
    DataRequestDto r;
    r.url = std::move(url);
    r.method = std::move(method);
    return r;
  }

  // The command as the call order runs it: its start reads the secrets,
  // then the request goes out.
  static std::expected<DataResponse, CommandError> call_with(std::optional<std::string> connection,
                                                             std::vector<std::string> secret_keys,
                                                             std::optional<AuthDto> auth, DataRequestDto request) {
    // Secrets are read before data_request sees the request. A missing secret is therefore
    // reported even when the URL or method is also bad, and the early return means nothing is
    // sent.
    auto secrets = read_connection_secrets(connection, secret_keys);
    if (!secrets) return std::unexpected(std::move(secrets.error()));
    return data_request(std::move(*secrets), std::move(connection), std::move(secret_keys), std::move(auth),
                        std::move(request));
  }
  // Fixes the connection to kConnection; tests that need no connection call call_with directly.
  std::expected<DataResponse, CommandError> call(std::vector<std::string> secret_keys, std::optional<AuthDto> auth,
                                                 DataRequestDto request) {
    return call_with(std::string(kConnection), std::move(secret_keys), std::move(auth), std::move(request));
  }

  // Answers every request with 200 "ok" and records it. Records accumulate across all calls within
  // one test.
  TestServer echo{[](const RecordedRequest&) { return Reply::text(200, "ok"); }};
};

// Each auth mode is sent alongside a page-supplied Authorization header and a padded X-Trace
// header.
TEST_F(DataRequestCommand, EveryAuthModeAsTheServerReceivesIt) {
  struct Case {
    AuthDto auth;
    std::string header, value;  // what the server must see; empty header: none
    std::string target;
  };
  const std::vector<Case> cases = {
      {AuthNone{}, "", "", "/p?a=1"},
      {AuthBearer{"token"}, "Authorization", "Bearer " + kToken, "/p?a=1"},
      {AuthBasic{"user", "password"}, "Authorization", "Basic " + encode_base64(kUser + ":" + kPassword), "/p?a=1"},
      {AuthHeader{" X-Api-Key ", "token", "Token "}, "x-api-key", "Token " + kToken, "/p?a=1"},
      {AuthQuery{"api key", "password"}, "", "", "/p?a=1&api%20key=fake-pass%20word%263"},
      {AuthOAuth2ClientCredentials{}, "Authorization", "Bearer " + kToken, "/p?a=1"},
      {AuthOAuth2Refresh{}, "Authorization", "Bearer " + kToken, "/p?a=1"},
  };
  // Counts the requests the echo server should hold by now. wait_for_requests(++n) blocks until
  // this case's request is recorded, so back() is the one just sent.
  std::size_t n = 0;
  for (const Case& c : cases) {
    DataRequestDto r = request_to(echo.url("/p?a=1"));
    // The page's own Authorization header never goes out.
    r.headers = {{"authorization", "Bearer from-the-page"}, {" X-Trace ", "t1"}};
    auto reply = call({"token", "user", "password", "accessToken"}, c.auth, r);
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_TRUE(echo.wait_for_requests(++n));
    const RecordedRequest got = echo.requests().back();
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.header("x-trace"), "t1");
    // With no expected header, no Authorization may arrive at all, which proves the page's header
    // was dropped. If the mode writes x-api-key, a count of zero shows the page header was not
    // kept beside it. If the mode writes Authorization, exactly one copy arrives.
    if (c.header.empty()) {
      EXPECT_FALSE(got.header("Authorization"));
    } else {
      EXPECT_EQ(got.header(c.header), c.value);
      EXPECT_EQ(got.count("Authorization"), c.header == "Authorization" ? 1u : 0u);
    }
  }
}

TEST_F(DataRequestCommand, MethodHeadersAndBodyAsSent) {
  // The URL is padded with spaces and a tab, and the method with spaces. Both reach the server
  // trimmed, and the method is upper-cased.
  DataRequestDto r = request_to("  " + echo.url("/x") + "\t", " post ");
  r.headers = {{" X-Trace ", "abc"}};
  // This base64 contains a line break and is still decoded to "hello" before sending.
  r.body = "aGVs\nbG8";
  r.body_encoding = "base64";
  ASSERT_TRUE(call({}, std::nullopt, r));
  // An extension method in lower case is upper-cased and sent. A body without an encoding goes out
  // unchanged.
  DataRequestDto ext = request_to(echo.url("/y"), "propfind");
  ext.body = "as text";
  ASSERT_TRUE(call({}, std::nullopt, ext));

  const auto got = echo.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, "hello");
  // Sent trimmed and lower-cased.
  EXPECT_THAT(got[0].headers, ::testing::Contains(std::pair<std::string, std::string>("x-trace", "abc")));
  EXPECT_FALSE(got[0].header("Content-Type"));
  EXPECT_EQ(got[0].header("Accept"), "*/*");
  EXPECT_EQ(got[1].method, "PROPFIND");
  EXPECT_EQ(got[1].body, "as text");
}

TEST_F(DataRequestCommand, ReplyWithLimitsAndDecodedBody) {
  TestServer server([](const RecordedRequest& req) {
    if (req.target == "/ten") return Reply::text(200, "0123456789");
    if (req.target == "/eleven") return Reply::text(200, "0123456789A");
    if (req.target == "/cut-char") return Reply::text(200, "012345678\xc3\xa9");  // é split by the limit
    return Reply::text(404, "not here \xff");
  });
  struct Case {
    std::string path;
    std::string body;
    bool truncated;
    std::uint64_t byte_count;
    int status = 200;
  };
  // With a 10-byte limit, "/ten" fits exactly and "/eleven" loses its last byte. "/cut-char" is 9
  // ASCII bytes plus a 2-byte é; the cut keeps only the first byte, which decodes to U+FFFD.
  // "/missing" returns a 404 whose invalid byte 0xff becomes U+FFFD; it is still a successful
  // reply with status 404. byte_count is 10 in every case.
  const std::vector<Case> cases = {
      {"/ten", "0123456789", false, 10},
      {"/eleven", "0123456789", true, 10},
      {"/cut-char", "012345678\ufffd", true, 10},
      {"/missing", "not here \ufffd", false, 10, 404},
  };
  for (const Case& c : cases) {
    DataRequestDto r = request_to(server.url(c.path));
    r.max_response_bytes = 10;
    auto reply = call({}, std::nullopt, r);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, c.status) << c.path;
    EXPECT_EQ(reply->body, c.body) << c.path;
    EXPECT_EQ(reply->truncated, c.truncated) << c.path;
    EXPECT_EQ(reply->byte_count, c.byte_count) << c.path;
    // Response header names come back lower-cased.
    EXPECT_EQ(reply->headers.at("content-type"), "text/plain; charset=utf-8");
    EXPECT_LT(reply->duration_ms, 10'000u);
  }
}

TEST_F(DataRequestCommand, SecretsRedactedInBodyHeadersAndMessages) {
  // The server echoes the target and the Authorization it received into both the body and an
  // X-Echo header, so every form a secret takes can be checked for redaction.
  TestServer server([](const RecordedRequest& req) {
    // Echoes what the request carried, as a careless service might.
    Reply r = Reply::text(200,
                          "got " + req.target + " auth=" + req.header("Authorization").value_or("") + " short=seven77");
    r.headers.emplace_back("X-Echo", req.header("Authorization").value_or(""));
    return r;
  });
  const std::vector<std::string> keys = {"token", "password", "short"};
  auto bearer = call(keys, AuthBearer{"token"}, request_to(server.url("/b")));
  ASSERT_TRUE(bearer) << bearer.error().message;
  EXPECT_EQ(bearer->body, "got /b auth=Bearer [redacted] short=seven77");  // 7 bytes stay visible
  // The echoed header value is redacted too, and its name arrives lower-cased.
  EXPECT_EQ(bearer->headers.at("x-echo"), "Bearer [redacted]");

  // In basic mode the credential as sent is base64, also when its parts are
  // too short to hide on their own.
  auto basic = call({"user", "password", "short"}, AuthBasic{"user", "password"}, request_to(server.url("/u")));
  ASSERT_TRUE(basic) << basic.error().message;
  EXPECT_EQ(basic->body, "got /u auth=Basic [redacted] short=seven77");
  EXPECT_EQ(basic->headers.at("x-echo"), "Basic [redacted]");
  // Both parts are the seven-byte "short" value. Neither is hidden alone, yet the base64 of the
  // joined credential is.
  auto short_basic = call(keys, AuthBasic{"short", "short"}, request_to(server.url("/s")));
  ASSERT_TRUE(short_basic) << short_basic.error().message;
  EXPECT_EQ(short_basic->body, "got /s auth=Basic [redacted] short=seven77");

  // In query mode the secret stands percent-encoded in the URL.
  auto query = call(keys, AuthQuery{"k", "password"}, request_to(server.url("/q")));
  ASSERT_TRUE(query) << query.error().message;
  // The target carries the percent-encoded password, which is redacted like the raw value. Query
  // mode sends no Authorization.
  EXPECT_EQ(query->body, "got /q?k=[redacted] auth= short=seven77");

  // Messages that quote what the page sent are redacted too.
  auto url = call(keys, std::nullopt, request_to("ftp://h/" + kToken));
  // The ftp scheme fails URL normalization, and the quoted URL already has the token replaced.
  EXPECT_EQ(url.error(), config_error("Unsupported URL 'ftp://h/[redacted]'."));
  auto method = call(keys, std::nullopt, request_to(server.url(), "GET " + kPassword));
  EXPECT_EQ(method.error(), config_error("Unsupported HTTP method 'GET [redacted]'."));
}

// The byte limit cuts the body after the secrets are hidden: a cut inside an
// echoed secret shows its marker, not its first bytes. The count and the
// flag still speak of the bytes the server sent.
TEST_F(DataRequestCommand, ByteLimitCutsAfterRedaction) {
  // The token is split after its fifth byte across two chunks, so redaction must match across a
  // chunk boundary. The whole body is 2 + 15 + 2 = 19 bytes.
  TestServer server([](const RecordedRequest&) {
    return Reply::chunks({"ab" + kToken.substr(0, 5), kToken.substr(5) + "cd"});
  });
  struct Case {
    std::uint64_t limit;
    std::string body;
  };
  // Limit 2 keeps "ab". Limit 3 ends one byte into the token and still yields the whole marker.
  // Limit 17 = 2 + 15 ends right after the token, and limit 18 adds "c". Every limit is below 19,
  // so truncated is set and byte_count equals the limit.
  const Case cases[] = {
      {2, "ab"}, {3, "ab[redacted]"}, {2 + kToken.size(), "ab[redacted]"}, {3 + kToken.size(), "ab[redacted]c"}};
  for (const Case& c : cases) {
    DataRequestDto r = request_to(server.url());
    r.max_response_bytes = c.limit;
    auto reply = call({"token"}, AuthBearer{"token"}, r);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, c.body) << c.limit;
    EXPECT_EQ(reply->byte_count, c.limit);
    EXPECT_TRUE(reply->truncated);
  }
}

// A secret put into a header of its own is not sent on to another origin
// after a redirect, like Authorization.
TEST_F(DataRequestCommand, HeaderSecretStaysWithItsOrigin) {
  // The 307 points at the echo server, a separate server from this one, so following it crosses to
  // another origin.
  TestServer server([&](const RecordedRequest&) { return Reply::redirect_apart(307, echo.url("/elsewhere")); });
  // A nullopt prefix sends the raw token as the header value.
  auto reply = call({"token"}, AuthHeader{"X-Api-Key", "token", std::nullopt}, request_to(server.url("/start")));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(server.requests().at(0).header("X-Api-Key"), kToken);
  // Exactly one request reaches the echo server: the one made by following the redirect.
  ASSERT_EQ(echo.requests().size(), 1u);
  EXPECT_FALSE(echo.requests().at(0).header("X-Api-Key"));
}

TEST_F(DataRequestCommand, SecretsAreReadBeforeTheRequestIsExamined) {
  // Both URL and method are invalid, yet the reported error is the missing "absent" secret,
  // because call_with reads secrets first.
  auto r = call({"token", "absent"}, std::nullopt, request_to("ftp://h", "GE T"));
  EXPECT_EQ(r.error(), config_error("Connection \"conn-test_1\" is missing the secret \"absent\"."));
}

TEST_F(DataRequestCommand, NoSecretsNoVault) {
  // From here on the store logs every access, which lets the check below prove that no lookup
  // happened.
  store->record_calls();
  for (const std::optional<AuthDto>& auth : {std::optional<AuthDto>(), std::optional<AuthDto>(AuthNone{})}) {
    // Both an absent auth and AuthNone run without a connection and without secret keys.
    auto r = call_with(std::nullopt, {}, auth, request_to(echo.url()));
    ASSERT_TRUE(r) << r.error().message;
  }
  EXPECT_TRUE(store->calls().empty());
  // Without a connection a declared secret is simply missing.
  auto bearer = call_with(std::nullopt, {}, AuthBearer{"token"}, request_to(echo.url()));
  EXPECT_EQ(bearer.error(), config_error("Connection \"\" is missing the secret \"token\"."));
}

TEST_F(DataRequestCommand, TimeLimitCoversTheWholeExchange) {
  // The server sends "partial" and then neither finishes nor closes, so only the time limit can
  // end the exchange.
  TestServer silent([](const RecordedRequest&) {
    Reply r = Reply::chunks({"partial"});
    r.end = Reply::End::silent;
    return r;
  });
  DataRequestDto r = request_to(silent.url());
  r.timeout_ms = 1;  // raised to the 1,000 ms minimum
  auto reply = call({}, std::nullopt, r);
  // Partial bytes do not produce a reply. The error has kind timeout and names the effective 1000
  // ms, so this test takes about a second.
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            (CommandError{ErrorKind::timeout, "The request timed out after 1000 ms before a response completed."}));
}

}  // namespace
}  // namespace velloran
