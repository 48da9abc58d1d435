/*
 * Tests http_request, which sends one HTTP request and returns its status, body and headers, or an
 * error sentence, against a local TestServer that records each request it gets and answers as the
 * test's handler says. The tests cover which URLs and methods are refused before anything is sent,
 * how the method and headers go out, how reply headers and a long or endless body come back,
 * redirects, and transport failures under a shortened time-out. The last test checks the reply
 * that the driver's "http_request" command gives.
 */
#include "tools_http/http_request.hpp"

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/driver_process.hpp"
#include "support/test_server.hpp"

namespace velloran {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using ::testing::StartsWith;
using testing::TestServer;

// The marker added where the decoded body is cut. The expected bodies below end with it whenever
// the text passes the limit.
const std::string kMark = "\u2026(truncated)";

// A plain GET with no extra headers and no body.
std::expected<HttpResponse, std::string> get(const std::string& url) {
  return http_request(url, "GET", {}, std::nullopt);
}

TEST(HttpRequest, RefusesOtherSchemesAndMethodsOutsideTheTokenSet) {
  TestServer server;
  struct Case {
    std::string url, method, message;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/x", "GET", "Unsupported URL 'ftp://127.0.0.1/x'."},
      {"HTTP://127.0.0.1/", "GET", "Unsupported URL 'HTTP://127.0.0.1/'."},
      {"example.com", "GET", "Unsupported URL 'example.com'."},
      {server.url(), "", "Unsupported HTTP method ''."},
      {server.url(), "ge t", "Unsupported HTTP method 'ge t'."},
      {server.url(), "GET\r\nX: y", "Unsupported HTTP method 'GET\r\nX: y'."},
      {server.url(), "g\u00e9t", "Unsupported HTTP method 'g\u00e9t'."},
  };
  for (const auto& c : cases) {
    auto r = http_request(c.url, c.method, {}, std::nullopt);
    ASSERT_FALSE(r) << c.url << " " << c.method;
    EXPECT_EQ(r.error(), c.message);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpRequest, SendsTheMethodUpperCasedWithHeadersAndBodyAsGiven) {
  TestServer server([](const testing::RecordedRequest&) { return Reply::text(200, "ok"); });
  struct Case {
    std::string method, sent;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {"get", "GET", std::nullopt},
      {"PropFind", "PROPFIND", "<propfind/>"},
      {"post", "POST", "{\"a\":1}"},
  };
  // The server records requests in the order they arrive, so request i is the one sent for case i.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto r = http_request(server.url("/p?q=1"), c.method, {{"Authorization", "Bearer fake-token"}, {"X-Trace", "t"}},
                          c.body);
    ASSERT_TRUE(r) << r.error();
    const auto seen = server.requests().at(i);
    EXPECT_EQ(seen.method, c.sent);
    EXPECT_EQ(seen.target, "/p?q=1");
    EXPECT_EQ(seen.header("x-trace"), "t");
    EXPECT_TRUE(seen.header("authorization") == "Bearer fake-token");
    EXPECT_EQ(seen.header("accept"), "*/*");
    EXPECT_EQ(seen.header("content-type"), std::nullopt);  // none added for the body
    EXPECT_EQ(seen.body, c.body.value_or(""));
  }
}

TEST(HttpRequest, AnyStatusIsAReplyWithTheLastAcceptableValueOfEachHeader) {
  TestServer server([](const testing::RecordedRequest& req) {
    Reply reply = Reply::text(req.target == "/missing" ? 404 : 503, "nope");
    reply.headers.push_back({"Set-Cookie", "a=1"});
    reply.headers.push_back({"Set-Cookie", "b=2"});
    reply.headers.push_back({"X-Name", "plain\tvalue"});
    reply.headers.push_back({"X-Name", "caf\xc3\xa9"});  // not visible ASCII: left out
    reply.headers.push_back({"X-Only-Bad", "\x80"});
    return reply;
  });
  // Both 404 and 503 come back as replies, not errors. For a repeated header the last acceptable
  // value wins ("b=2"), a tab is accepted, and a header with no acceptable value is absent. Names
  // are looked up lower-cased.
  for (const auto& [path, status] : {std::pair{"/missing", 404}, std::pair{"/down", 503}}) {
    auto r = get(server.url(path));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, "nope");
    EXPECT_EQ(r->headers.at("set-cookie"), "b=2");
    EXPECT_EQ(r->headers.at("x-name"), "plain\tvalue");
    EXPECT_FALSE(r->headers.contains("x-only-bad"));
    EXPECT_EQ(r->headers.at("content-type"), "text/plain; charset=utf-8");
  }
}

TEST(HttpRequest, CutsTheDecodedTextAtACharacterBoundaryPast64000Bytes) {
  struct Case {
    std::string sent, body;
  };
  // A body of exactly 64,000 bytes comes back whole and unmarked: the cut happens only past the
  // limit.
  const std::string exact(64'000, 'a');
  const Case cases[] = {
      {exact, exact},
      // The euro sign takes bytes 63,998 to 64,000: it goes whole.
      {std::string(63'998, 'a') + "\u20ac", std::string(63'998, 'a') + kMark},
      {std::string(63'997, 'a') + "\u20ac", std::string(63'997, 'a') + "\u20ac"},
      {"ab\xff"
       "cd\xe2\x82",
       "ab\ufffd"
       "cd\ufffd"},
      // Each invalid byte becomes three: the limit counts the decoded text.
      {std::string(63'998, 'a') + "\xff\xff", std::string(63'998, 'a') + kMark},
  };
  for (const auto& c : cases) {
    // A fresh server for each case, because the handler captures c.
    TestServer server([&](const testing::RecordedRequest&) { return Reply::text(200, c.sent, "text/plain"); });
    auto r = get(server.url());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->body == c.body) << c.sent.size() << " bytes sent, " << r->body.size() << " back";
  }
}

TEST(HttpRequest, ABodyThatNeverEndsIsCutWithoutWaitingForIt) {
  TestServer server([](const testing::RecordedRequest&) {
    Reply r = Reply::chunks({std::string(40'000, 'a'), std::string(40'000, 'b')});
    r.end = Reply::End::silent;
    return r;
  });
  auto r = get(server.url());
  ASSERT_TRUE(r) << r.error();
  // 40,000 'a's plus 24,000 'b's make the 64,000-byte limit, so the call returns once the limit is
  // reached, even though the server never ends the body.
  EXPECT_EQ(r->body, std::string(40'000, 'a') + std::string(24'000, 'b') + kMark);
}

TEST(HttpRequest, FollowsRedirectsUpToTen) {
  TestServer server([](const testing::RecordedRequest& req) {
    // The path gives the hop count, and each reply redirects one lower until zero. /10 takes ten
    // redirects and arrives; /11 needs eleven and fails.
    const int hop = std::stoi(req.target.substr(1));
    return hop == 0 ? Reply::text(201, "arrived") : Reply::redirect_apart(302, "/" + std::to_string(hop - 1));
  });
  auto ten = get(server.url("/10"));
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->status, 201);
  EXPECT_EQ(ten->body, "arrived");
  auto eleven = get(server.url("/11"));
  ASSERT_FALSE(eleven);
  EXPECT_THAT(eleven.error(), StartsWith("Request failed: "));
}

TEST(HttpRequest, TransportFailuresAndTheTimeOut) {
  // Sets the time-out to 400 ms for every request in the process; the nullopt at the end resets
  // it.
  set_http_request_timeout_for_testing(400ms);
  TestServer server([](const testing::RecordedRequest& req) {
    if (req.target == "/no-head") {
      Reply r = Reply::text(200, "");
      r.head_delay = testing::kForever;
      return r;
    }
    // The head arrives at once, but three chunks 300 ms apart outlast the 400 ms time-out, so this
    // fails as a body read error.
    Reply r = Reply::chunks({"a", "b", "c"}, 300ms);  // the whole body takes longer than the time-out
    if (req.target == "/cut") {
      r = Reply::text(200, "partial");
      // Declares 100 bytes but sends only "partial" before cutting the connection, which gives a
      // body error as well.
      r.declared_length = 100;
      r.end = Reply::End::cut;
    }
    return r;
  });
  struct Case {
    std::string url, prefix;
  };
  const Case cases[] = {
      {server.url("/no-head"), "Request failed: "},
      {server.url("/slow-body"), "Could not read the response body: "},
      {server.url("/cut"), "Could not read the response body: "},
      {"http://127.0.0.1:1/", "Request failed: "},
      {"http://[::1/", "Request failed: "},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto r = get(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_THAT(r.error(), StartsWith(c.prefix)) << c.url;
    // Each failure must come within 5 s: the time-out ends /no-head, whose head would otherwise
    // never come.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // A header value that carries CR LF makes the whole request fail instead of sending an extra
  // header line.
  auto bad_header = http_request(server.url("/cut"), "GET", {{"X-Bad", "a\r\nInjected: 1"}}, std::nullopt);
  ASSERT_FALSE(bad_header);
  EXPECT_THAT(bad_header.error(), StartsWith("Request failed: "));
  set_http_request_timeout_for_testing(std::nullopt);
}

TEST(HttpRequest, RepliesThroughTheDispatcherWithItsMembersInOrder) {
  const HttpResponse response{404, "gone", {{"zeta", "z"}, {"alpha", "a"}}};
  // The members come out as status, body, headers, with headers sorted by name ("alpha" before
  // "zeta") whatever the order they were given in.
  EXPECT_EQ(write_json(to_reply(response)), R"({"status":404,"body":"gone","headers":{"alpha":"a","zeta":"z"}})");

  TestServer server([](const testing::RecordedRequest&) { return Reply::text(404, "gone", "text/plain"); });
  testing::DriverProcess driver;
  // Through the driver, the lower-case method is accepted, and a 404 still comes back under "ok".
  const Json reply = driver.call("http_request",
                                 {{"url", server.url("/x")}, {"method", "get"}, {"headers", Json::object()}});
  ASSERT_TRUE(reply.contains("ok")) << write_json(reply);
  EXPECT_EQ(reply["ok"]["status"], 404);
  EXPECT_EQ(reply["ok"]["body"], "gone");
  EXPECT_EQ(reply["ok"]["headers"]["content-type"], "text/plain");
}

}  // namespace
}  // namespace velloran
