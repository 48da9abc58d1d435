/*
 * Tests http::send and the Response it returns against a scripted local TestServer. The outgoing
 * checks cover method, target, body and headers sent exactly as given, with defaults only where
 * the caller gave none. The incoming checks cover the status, lowercased headers in order,
 * streamed chunks, body limits and skipped interim responses. The rest covers failures with their
 * FailureKind and cancelling through a shared Canceller. A Response is read with next_chunk, which
 * yields a chunk, an empty optional at the end, or a failure; the end and a failure both repeat on
 * later calls, while read_all and read_body drain what is left.
 */
#include "http/client.hpp"

#include <cstdlib>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/send_support.hpp"
#include "support/test_server.hpp"

namespace velloran::http {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using velloran::testing::RecordedRequest;
using velloran::testing::Reply;
using velloran::testing::TestServer;
using namespace std::chrono_literals;
using namespace velloran::http::testing;

// ---- what goes out ---------------------------------------------------------

TEST(HttpSend, SendsExactlyWhatTheCallerGave) {
  TestServer server([](const RecordedRequest&) { return Reply::text(200, "ok"); });
  Request req("POST", server.url("/p?q=1"));
  // X-First appears twice and X-Empty is empty; both must go out as given, neither merged nor
  // dropped.
  req.headers = {{"X-First", "1"}, {"X-Empty", ""}, {"X-Second", "2"}, {"X-First", "again"}};
  // The body holds a NUL and a 0xff byte, and its length is given so the NUL does not end it.
  req.body = std::string("a\0b\xff", 4);
  auto r = send(std::move(req));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(read_all(*r), "ok");

  const RecordedRequest got = server.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/p?q=1");
  EXPECT_EQ(got.body, std::string("a\0b\xff", 4));
  EXPECT_EQ(got.header("Accept"), "*/*");
  EXPECT_EQ(got.header("X-Empty"), "");
  EXPECT_EQ(got.count("X-First"), 2u);
  for (const char* absent : {"User-Agent", "Accept-Encoding", "Content-Type", "Expect"}) {
    EXPECT_FALSE(got.header(absent)) << absent;
  }
  // The caller's headers keep their order.
  std::vector<std::string> names;
  for (const auto& [n, v] : got.headers) {
    if (n.starts_with("X-")) names.push_back(n + "=" + v);
  }
  EXPECT_THAT(names, ElementsAre("X-First=1", "X-Empty=", "X-Second=2", "X-First=again"));
}

TEST(HttpSend, CallerHeadersReplaceTheDefaults) {
  TestServer server([](const RecordedRequest&) { return Reply::text(200, ""); });
  Request req("POST", server.url());
  // Names match case-insensitively, so the lowercase accept replaces the default Accept and only
  // one is sent.
  req.headers = {{"accept", "application/json"}, {"Content-Type", "text/plain"}, {"User-Agent", "ours/1"}};
  req.body = std::string(2'000'000, 'x');  // big enough for libcurl's own Expect
  ASSERT_TRUE(send(std::move(req)));
  const RecordedRequest got = server.requests().at(0);
  EXPECT_EQ(got.count("Accept"), 1u);
  EXPECT_EQ(got.header("Accept"), "application/json");
  EXPECT_EQ(got.header("Content-Type"), "text/plain");
  EXPECT_EQ(got.header("User-Agent"), "ours/1");
  // The large body would let libcurl add Expect on its own, and the header must still be absent.
  EXPECT_FALSE(got.header("Expect"));
  EXPECT_EQ(got.body.size(), 2'000'000u);
}

TEST(HttpSend, AnyMethod) {
  TestServer server([](const RecordedRequest&) { return Reply::text(200, "body"); });
  struct Case {
    std::string method;
    std::optional<std::string> body;
  };
  // The cases cover methods with and without bodies: DELETE has none, and PUT has an empty body
  // that must still send Content-Length: 0.
  for (const Case& c : {Case{"PROPFIND", "<x/>"}, Case{"DELETE", std::nullopt}, Case{"GET", "g"}, Case{"PUT", ""}}) {
    Request req(c.method, server.url());
    req.body = c.body;
    ASSERT_TRUE(send(std::move(req))) << c.method;
  }
  Request head("HEAD", server.url());
  auto r = send(std::move(head));
  ASSERT_TRUE(r);
  EXPECT_EQ(read_all(*r), "");  // and it does not wait for a body

  const auto got = server.requests();
  // Five requests reached the server: four from the loop, then the HEAD.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].method, "PROPFIND");
  EXPECT_EQ(got[0].body, "<x/>");
  EXPECT_EQ(got[1].method, "DELETE");
  EXPECT_EQ(got[2].method, "GET");
  EXPECT_EQ(got[2].body, "g");
  EXPECT_EQ(got[3].method, "PUT");
  EXPECT_EQ(got[3].header("Content-Length"), "0");
  EXPECT_EQ(got[4].method, "HEAD");
}

TEST(HttpSend, RefusesBadHeadersAndMethodsBeforeSending) {
  TestServer server;
  struct Case {
    std::string method;
    Header header;
    std::string text;
  };
  // Each case fails with FailureKind::other and a fixed text: CR/LF, NUL or DEL in a value, a
  // space in a name, an empty name, a space in the method, or an empty method.
  const Case cases[] = {
      {"GET", {"X-Bad", "a\r\nInjected: 1"}, "invalid value for HTTP header \"X-Bad\""},
      {"GET", {"X-Bad", std::string("a\0b", 3)}, "invalid value for HTTP header \"X-Bad\""},
      {"GET", {"X-Bad", "a\x7f"}, "invalid value for HTTP header \"X-Bad\""},
      {"GET", {"Bad Name", "v"}, "invalid HTTP header name \"Bad Name\""},
      {"GET", {"", "v"}, "invalid HTTP header name \"\""},
      {"GE T", {"X-Ok", "v"}, "invalid HTTP method"},
      {"", {"X-Ok", "v"}, "invalid HTTP method"},
  };
  for (const Case& c : cases) {
    Request req(c.method, server.url());
    req.headers = {c.header};
    auto r = send(std::move(req));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FailureKind::other);
    EXPECT_EQ(r.error().text, c.text);
  }
  // Tabs and bytes above 0x7f are allowed in a value.
  Request ok = get(server.url());
  ok.headers = {{"X-Ok", "a\tb \xc3\xa9"}};
  EXPECT_TRUE(send(std::move(ok)));
  // Only the valid request reached the server.
  EXPECT_EQ(server.requests().size(), 1u);
}

// ---- what comes back -------------------------------------------------------

TEST(HttpResponse, StatusAndHeadersInOrder) {
  TestServer server([](const RecordedRequest&) {
    Reply r = Reply::text(418, "tea");
    // The server sends mixed-case names, a duplicate, non-ASCII bytes and a value padded with
    // spaces.
    r.headers = {{"Set-Cookie", "a=1"}, {"X-Raw", "caf\xc3\xa9"}, {"Set-Cookie", "b=2"}, {"X-Spaced", "  v  "}};
    return r;
  });
  auto r = send(get(server.url()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 418);
  EXPECT_THAT(r->headers(), ::testing::Contains(Header{"set-cookie", "a=1"}));
  std::vector<Header> ours;
  for (const Header& h : r->headers()) {
    if (h.name != "content-length") ours.push_back(h);
  }
  // Names come back lowercased and duplicates stay separate in arrival order. Non-ASCII bytes are
  // kept, and values are trimmed, so "  v  " becomes "v".
  EXPECT_THAT(ours, ElementsAre(Header{"set-cookie", "a=1"}, Header{"x-raw", "caf\xc3\xa9"},
                                Header{"set-cookie", "b=2"}, Header{"x-spaced", "v"}));
  // header() matches the name case-insensitively and returns the first of the duplicates.
  EXPECT_EQ(r->header("SET-COOKIE"), "a=1");
  EXPECT_EQ(r->content_length(), 3u);
  EXPECT_EQ(read_all(*r), "tea");
}

TEST(HttpResponse, ChunksArriveAsTheServerSendsThem) {
  // The pieces come 50 ms apart: each is handed out on its own, before the
  // body ends.
  TestServer server([](const RecordedRequest&) {
    Reply r = Reply::chunks({"one\n", "two\n"});
    r.piece_delay = 50ms;
    return r;
  });
  auto r = send(get(server.url()));
  ASSERT_TRUE(r);
  // A chunked reply declares no length, so content_length is empty.
  EXPECT_FALSE(r->content_length());
  // The outer result is the read's success, and the inner optional holds a chunk or marks the end.
  auto c1 = r->next_chunk();
  ASSERT_TRUE(c1 && *c1);
  EXPECT_EQ(**c1, "one\n");
  auto c2 = r->next_chunk();
  ASSERT_TRUE(c2 && *c2);
  EXPECT_EQ(**c2, "two\n");
  auto end = r->next_chunk();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_FALSE(*r->next_chunk());  // the end repeats
}

TEST(HttpResponse, BodyLimit) {
  TestServer server([](const RecordedRequest& req) {
    return Reply::chunks(req.target == "/10" ? std::vector<std::string>{"01234", "56789"}
                                             : std::vector<std::string>{"01234", "56789", "X"});
  });
  struct Case {
    std::string path;
    std::uint64_t limit;
    std::string bytes;
    bool truncated;
  };
  for (const Case& c :
       {Case{"/10", 10, "0123456789", false}, Case{"/11", 10, "0123456789", true}, Case{"/11", 3, "012", true}}) {
    auto r = send(get(server.url(c.path)));
    ASSERT_TRUE(r);
    auto b = r->read_body(c.limit);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->bytes, c.bytes);
    EXPECT_EQ(b->truncated, c.truncated) << c.path << " " << c.limit;
  }
}

TEST(HttpResponse, InterimResponsesAreSkipped) {
  TestServer server([](const RecordedRequest&) {
    Reply r;
    // A raw 103 Early Hints head comes before the final 200, and its Link header must not leak
    // into the response.
    r.raw =
        "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: 2\r\n\r\nok";
    return r;
  });
  auto r = send(get(server.url()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 200);
  EXPECT_FALSE(r->header("link"));
  EXPECT_EQ(r->header("x-final"), "1");
  EXPECT_EQ(read_all(*r), "ok");
}

// ---- failures ------------------------------------------------------------------

// A port on which nothing listens.
std::uint16_t closed_port() {
  // The server is destroyed on return, so nothing listens on its port any more.
  TestServer s;
  return s.port();
}

// A host name whose first label is longer than 63 bytes: the resolver refuses
// it without sending a query anywhere.
const std::string kUnresolvableHost = std::string(64, 'a') + ".invalid";

TEST(HttpFailures, CouldNotEstablishTheConnection) {
  const std::uint16_t port = closed_port();
  auto refused = send(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::connect);
  EXPECT_TRUE(refused.error().could_not_connect());
  // The causes keep the operating-system error text, not just the summary.
  EXPECT_THAT(refused.error().causes, ::testing::Contains(HasSubstr("os error 111")));

  auto unresolved = send(get("http://" + kUnresolvableHost + "/"));
  ASSERT_FALSE(unresolved);
  // A failed name lookup has its own kind, separate from connect.
  EXPECT_EQ(unresolved.error().kind, FailureKind::resolve);
  EXPECT_THAT(unresolved.error().text, HasSubstr("resolve"));

  // A plain server answering a TLS handshake.
  TestServer plain([](const RecordedRequest&) { return Reply::text(200, ""); });
  // Asking for https from a plain-HTTP port fails in the handshake, and could_not_connect also
  // holds for tls failures.
  auto tls = send(get("https://127.0.0.1:" + std::to_string(plain.port()) + "/"));
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().kind, FailureKind::tls);
  EXPECT_TRUE(tls.error().could_not_connect());
}

TEST(HttpFailures, TimeOutCoversHeadAndBody) {
  TestServer server([](const RecordedRequest& req) {
    Reply r = Reply::chunks({"first"});
    r.end = Reply::End::silent;
    // /head never answers, so the timeout fails send itself. /body sends "first" and then stays
    // silent with the connection open, so the timeout fails a later read.
    if (req.target == "/head") r.head_delay = velloran::testing::kForever;
    return r;
  });
  Request head = get(server.url("/head"));
  head.timeout = 200ms;
  auto r = send(std::move(head));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::timed_out);
  EXPECT_TRUE(r.error().timed_out());
  EXPECT_FALSE(r.error().could_not_connect());

  Request body = get(server.url("/body"));
  body.timeout = 200ms;
  auto b = send(std::move(body));
  ASSERT_TRUE(b);
  auto chunk = b->next_chunk();
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_EQ(**chunk, "first");
  auto rest = b->next_chunk();
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().kind, FailureKind::timed_out);
  EXPECT_EQ(b->next_chunk().error().kind, FailureKind::timed_out);  // a failure repeats
}

TEST(HttpFailures, IdleTimeOutCountsOnlySilence) {
  TestServer server([](const RecordedRequest& req) {
    // Six pieces 100 ms apart take 600 ms in all, twice the 300 ms idle limit, yet no gap reaches
    // it.
    if (req.target == "/slow") return Reply::chunks({"a", "b", "c", "d", "e", "f"}, 100ms);
    Reply r = Reply::chunks({"first"});
    r.end = Reply::End::silent;
    if (req.target == "/head") r.head_delay = velloran::testing::kForever;
    return r;
  });
  auto idle = [&](std::string path) {
    Request req = get(server.url(path));
    req.idle_timeout = 300ms;
    return req;
  };
  // Longer in all than the limit, but never silent for that long; nor does
  // the time the caller takes between reads count.
  auto slow = send(idle("/slow"));
  ASSERT_TRUE(slow) << slow.error().text;
  auto first = slow->next_chunk();
  ASSERT_TRUE(first && *first);
  // The caller waits 400 ms here, longer than the idle limit.
  std::this_thread::sleep_for(400ms);
  auto rest = slow->read_body();
  ASSERT_TRUE(rest) << rest.error().text;
  EXPECT_EQ(**first + rest->bytes, "abcdef");

  auto head = send(idle("/head"));
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, FailureKind::timed_out);
  // The text names the idle limit in milliseconds.
  EXPECT_EQ(head.error().text, "Operation timed out: nothing arrived for 300 milliseconds");

  auto body = send(idle("/body"));
  ASSERT_TRUE(body);
  auto chunk = body->next_chunk();
  ASSERT_TRUE(chunk && *chunk);
  const auto before = std::chrono::steady_clock::now();
  auto silent = body->next_chunk();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, FailureKind::timed_out);
  // The silent read must fail within kBound, so the idle timer fires on its own schedule.
  EXPECT_LT(std::chrono::steady_clock::now() - before, kBound);
}

TEST(HttpFailures, BodyCutOff) {
  // With either framing, the piece received before the cut is handed out first, and the next read
  // fails with kind other and a non-empty text.
  for (auto framing : {Reply::Framing::content_length, Reply::Framing::chunked}) {
    TestServer server([&](const RecordedRequest&) {
      Reply r = Reply::chunks({"partial"});
      r.framing = framing;
      r.end = Reply::End::cut;
      return r;
    });
    auto r = send(get(server.url()));
    ASSERT_TRUE(r);
    auto chunk = r->next_chunk();
    ASSERT_TRUE(chunk && *chunk);
    EXPECT_EQ(**chunk, "partial");
    auto broken = r->next_chunk();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, FailureKind::other);
    EXPECT_FALSE(broken.error().text.empty());
  }
}

// libcurl refuses a header line past its limit as if memory ran out; the
// text says what was too large.
TEST(HttpFailures, AResponseHeadTooLargeIsNamedSo) {
  TestServer server([](const RecordedRequest&) {
    Reply r;
    // The header line is 200,000 bytes, past the 102,400-byte limit the message names.
    r.raw = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(200'000, 'a') + "\r\nContent-Length: 2\r\n\r\nok";
    return r;
  });
  auto r = send(get(server.url()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::other);
  EXPECT_EQ(r.error().text, "The server's response head is too large (a header line of more than 102400 bytes)");
}

TEST(HttpFailures, TextsNeverHoldTheUrl) {
  // The secret sits in the query of each URL, and no failure text or cause may contain it.
  const std::string secret = "query-secret-0123456789";
  const std::uint16_t port = closed_port();
  TestServer loop([](const RecordedRequest& req) { return Reply::redirect(302, req.target); });
  // The cases cover a refused port, an unresolvable host, a malformed IPv6 literal, a port out of
  // range, an unsupported scheme, unparsable text and a server that redirects to itself forever.
  const std::vector<std::string> urls = {
      "http://127.0.0.1:" + std::to_string(port) + "/v1?key=" + secret,
      "http://" + kUnresolvableHost + "/v1?key=" + secret,
      "http://[::1/v1?key=" + secret,
      "http://127.0.0.1:99999/v1?key=" + secret,
      "ftp://127.0.0.1/v1?key=" + secret,
      "not a url " + secret,
      loop.url("/v1?key=" + secret),
  };
  for (const std::string& url : urls) {
    auto r = send(get(url));
    ASSERT_FALSE(r) << url;
    EXPECT_THAT(r.error().text, Not(HasSubstr(secret))) << r.error().text;
    for (const std::string& c : r.error().causes) EXPECT_THAT(c, Not(HasSubstr(secret))) << c;
  }
}

// ---- cancelling --------------------------------------------------------------------

TEST(HttpCancel, WhileWaitingForTheHead) {
  TestServer server([](const RecordedRequest&) {
    Reply r = Reply::text(200, "late");
    r.head_delay = velloran::testing::kForever;
    return r;
  });
  auto canceller = std::make_shared<Canceller>();
  Request req = get(server.url());
  req.canceller = canceller;
  // send runs on another thread, and the test waits until the server has the request so the cancel
  // lands while the head is awaited.
  auto call = std::async(std::launch::async, [&] { return send(std::move(req)); });
  ASSERT_TRUE(server.wait_for_requests(1));
  canceller->cancel();
  // cancel must unblock the waiting send within kBound.
  ASSERT_EQ(call.wait_for(kBound), std::future_status::ready);
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::cancelled);
  // After the cancel, the client closes its connection.
  EXPECT_TRUE(server.wait_for_client_closes(1));
}

TEST(HttpCancel, WhileTheBodyIsSilent) {
  TestServer server([](const RecordedRequest&) {
    Reply r = Reply::chunks({"data: 1\n"});
    r.end = Reply::End::silent;
    return r;
  });
  auto canceller = std::make_shared<Canceller>();
  Request req = get(server.url());
  req.canceller = canceller;
  auto r = send(std::move(req));
  ASSERT_TRUE(r);
  auto first = r->next_chunk();
  ASSERT_TRUE(first && *first);
  // This second read blocks on the silent body, and the cancel from this thread must end it with
  // kind cancelled.
  auto rest = std::async(std::launch::async, [&] { return r->next_chunk(); });
  // The pause gives the read time to start blocking before the cancel.
  std::this_thread::sleep_for(50ms);
  canceller->cancel();
  ASSERT_EQ(rest.wait_for(kBound), std::future_status::ready);
  auto c = rest.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, FailureKind::cancelled);
  EXPECT_THAT(c.error().text, HasSubstr("cancel"));
}

TEST(HttpCancel, BeforeSendingNothingGoesOut) {
  TestServer server;
  auto canceller = std::make_shared<Canceller>();
  // Cancelling before the call makes send fail at once with kind cancelled, and no request reaches
  // the server.
  canceller->cancel();
  Request req = get(server.url());
  req.canceller = canceller;
  auto r = send(std::move(req));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::cancelled);
  EXPECT_TRUE(server.requests().empty());
  canceller->cancel();  // again, after the call: nothing happens
}

}  // namespace
}  // namespace velloran::http
