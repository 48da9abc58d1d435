/*
 * Drives run_data_request against real local servers: scripted TestServer replies, a self-signed
 * TLS server, a bound but refusing port and a host name the resolver rejects. Each test builds a
 * GET through get(), runs it with a byte limit and checks one of two things. On success it checks
 * the kept body, its truncated flag, the status and the header map. On failure it checks the
 * ErrorKind and the "Request failed (kind): " message prefix. The byte-limit cases show that the
 * limit keeps exactly that many bytes, and that truncated is set only when more bytes arrived,
 * whether in one piece or across pieces.
 */
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data/data_request.hpp"
#include "support/loopback.hpp"
#include "support/printers.hpp"
#include "support/test_server.hpp"
#include "support/tls_server.hpp"

namespace velloran {
namespace {

using ::testing::HasSubstr;
using testing::RecordedRequest;
using testing::Reply;
using ::testing::StartsWith;
using testing::TestServer;
using namespace std::chrono_literals;

// A loopback port that is bound but not listening: connections are refused,
// and no other test can take it meanwhile.
class RefusingPort {
 public:
  // The socket is closed only when the object dies, so the port stays reserved, and keeps
  // refusing, for the whole test.
  ~RefusingPort() { ::close(socket_.fd); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(socket_.port) + "/"; }

 private:
  testing::LoopbackSocket socket_ = testing::bind_loopback();
};

// The 10 s default total timeout stops a stuck case from hanging the run; the time-out case passes
// 200 ms instead.
http::Request get(std::string url, std::chrono::milliseconds timeout = 10s) {
  http::Request r("GET", std::move(url));
  r.timeout = timeout;
  return r;
}

TEST(RunDataRequest, ByteLimitExactlyAtAndOnePast) {
  struct Case {
    std::vector<std::string> pieces;
    std::string kept;
    bool truncated;
  };
  // With a limit of 10, {"01234","56789","A"} fills exactly ten bytes with the first two pieces,
  // then "A" arrives, so kept is 0123456789 and truncated is true; {"0123","456789AB"} is cut
  // inside the second piece.
  const std::vector<Case> cases = {
      {{"0123456789"}, "0123456789", false},
      {{"0123456789A"}, "0123456789", true},
      {{"01234", "56789"}, "0123456789", false},
      // The buffer is full when another piece arrives.
      {{"01234", "56789", "A"}, "0123456789", true},
      {{"0123", "456789AB"}, "0123456789", true},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh server that sends its pieces 5 ms apart, so they reach the client as
    // separate reads.
    TestServer server([&](const RecordedRequest&) { return Reply::chunks(c.pieces, 5ms); });
    auto r = run_data_request(get(server.url()), 10);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body.bytes, c.kept);
    EXPECT_EQ(r->body.truncated, c.truncated);
  }
}

TEST(RunDataRequest, AnyStatusIsAResponse) {
  TestServer server([](const RecordedRequest& req) {
    Reply r = Reply::text(req.target == "/missing" ? 404 : 500, "no such thing");
    r.headers.emplace_back("Set-Cookie", "a=1");
    r.headers.emplace_back("Set-Cookie", "b=2");
    // A value with non-ASCII bytes; the assertions below show it is left out of the map rather
    // than failing the request.
    r.headers.emplace_back("X-Raw", "caf\xc3\xa9");
    return r;
  });
  // Both 404 and 500 come back as successful results with their body; only transport failures
  // become errors.
  for (const auto& [path, status] : {std::pair{"/missing", 404}, std::pair{"/broken", 500}}) {
    auto r = run_data_request(get(server.url(path)), 1'000);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body.bytes, "no such thing");
    // Repeated Set-Cookie headers are joined with ", " under the lowercase name.
    EXPECT_EQ(r->headers.at("set-cookie"), "a=1, b=2");
    EXPECT_FALSE(r->headers.contains("x-raw"));
  }
}

TEST(RunDataRequest, StatusOfTheFinalResponseAfterRedirects) {
  TestServer server([](const RecordedRequest& req) {
    // The 302 is sent on its own, and the result carries the final 201 and its body, so the
    // redirect was followed.
    return req.target == "/start" ? Reply::redirect_apart(302, "/end") : Reply::text(201, "there");
  });
  auto r = run_data_request(get(server.url("/start")), 100);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body.bytes, "there");
}

TEST(RunDataRequest, EachFailureKindFromARealFailure) {
  const RefusingPort refusing;
  // A label longer than 63 bytes fails in the resolver without a query.
  const std::string unresolvable = "http://" + std::string(64, 'a') + ".invalid/";
  testing::SelfSignedTlsServer tls;
  TestServer silent([](const RecordedRequest&) {
    Reply r = Reply::text(200, "");
    r.head_delay = testing::kForever;
    return r;
  });
  // This server promises a length, sends "partial" and then closes; the cut body maps to
  // ErrorKind::unknown.
  TestServer cut([](const RecordedRequest&) {
    Reply r = Reply::chunks({"partial"});
    r.framing = Reply::Framing::content_length;
    r.end = Reply::End::cut;
    return r;
  });

  struct Case {
    http::Request request;
    ErrorKind kind;
  };
  std::vector<Case> cases;
  cases.push_back({get(refusing.url()), ErrorKind::connect});
  cases.push_back({get(unresolvable), ErrorKind::dns});
  cases.push_back({get(tls.url()), ErrorKind::tls});
  // The silent server never sends a head, so the 200 ms total timeout is what ends the request.
  cases.push_back({get(silent.url(), 200ms), ErrorKind::timeout});
  cases.push_back({get(cut.url()), ErrorKind::unknown});
  for (Case& c : cases) {
    const std::string url = c.request.url;
    auto r = run_data_request(std::move(c.request), 100);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message;
    // Every failure message starts with "Request failed (", the kind's name and "): ", whatever
    // the cause.
    EXPECT_THAT(r.error().message, StartsWith(fmt::format("Request failed ({}): ", error_kind_name(c.kind))));
  }
  // This shows the TLS case reached the server, so its failure came from the handshake rather than
  // from connecting.
  EXPECT_GE(tls.connections(), 1);
}

TEST(RunDataRequest, SelfSignedCertificateIsRefusedForItsCertificate) {
  testing::SelfSignedTlsServer tls;
  auto r = run_data_request(get(tls.url()), 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::tls);
  // The message must name the certificate, so the refusal comes from verifying the self-signed
  // certificate.
  EXPECT_THAT(r.error().message, HasSubstr("certificate"));
}

}  // namespace
}  // namespace velloran
