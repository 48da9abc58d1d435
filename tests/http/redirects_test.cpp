/*
 * Tests how send() follows redirects. It checks which method and body each status keeps, and that
 * a redirect is followed from its head however its body is framed or whether the body ever
 * arrives. It also covers the ten-hop limit, credentials dropped when the origin changes, manual
 * mode, statuses that do not redirect, and targets other than http and https. Most tests use
 * TestServer. Http2Server runs a Node HTTP/2 server over TLS as a child process and reads its port
 * from the first line it prints. It sets SSL_CERT_FILE for the whole process and unsets it when
 * destroyed.
 */
#include "http/redirects.hpp"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/send_support.hpp"
#include "process/child_process.hpp"
#include "process/pipe_io.hpp"
#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"
#include "support/test_server.hpp"
#include "util/json.hpp"

namespace velloran::http {
namespace {

using velloran::testing::RecordedRequest;
using velloran::testing::Reply;
using velloran::testing::TestServer;
using namespace std::chrono_literals;
using namespace velloran::http::testing;

// Node's HTTP/2 server over TLS (fixtures/h2_server.mjs), with a certificate
// for 127.0.0.1 and localhost from the tests' authority, which the client is
// told to trust through SSL_CERT_FILE.
class Http2Server {
 public:
  Http2Server() {
    // The authority is shared by all tests; each server gets its own issued identity, written with
    // the authority's certificate into its own temporary directory.
    const auto& authority = velloran::testing::TestCertificateAuthority::shared();
    const auto identity = authority.issue();
    velloran::testing::write_file(dir_ / "ca.pem", authority.certificate_pem());
    velloran::testing::write_file(dir_ / "cert.pem", identity.certificate_pem());
    velloran::testing::write_file(dir_ / "key.pem", identity.key_pem());
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
    // Without VELLORAN_TEST_DATA the script is looked up under a relative "tests" directory.
    const char* data = std::getenv("VELLORAN_TEST_DATA");
    const auto script = std::filesystem::path(data != nullptr ? data : "tests") / "http" / "fixtures" / "h2_server.mjs";
    auto child = ChildProcess::start({.program = "node",
                                      .args = {script.string(), (dir_ / "cert.pem").string(),
                                               (dir_ / "key.pem").string()},
                                      .stdin_mode = Stdio::pipe,
                                      .stdout_mode = Stdio::pipe,
                                      .own_process_group = true});
    // A failed start records a failure and leaves the port at 0, so requests fail instead of
    // waiting on a server that is not there.
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    child_.emplace(std::move(*child));
    input_ = child_->take_stdin();
    const UniqueFd out = child_->take_stdout();
    LineReader reader(out.get());
    auto line = reader.next_line();
    // The port stays 0 when the first line is missing or empty; that case is reported just below.
    if (line && *line) port_ = static_cast<std::uint16_t>(std::stoi(**line));
    if (port_ == 0) ADD_FAILURE() << "the HTTP/2 server did not start";
  }
  ~Http2Server() {
    input_.reset();  // the end of its input ends it
    if (child_) child_->end(1s);
    ::unsetenv("SSL_CERT_FILE");
  }
  Http2Server(const Http2Server&) = delete;
  Http2Server& operator=(const Http2Server&) = delete;

  std::uint16_t port() const { return port_; }
  // Passing "localhost" as host gives a URL of another origin on the same server, as used by the
  // credentials check.
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return fmt::format("https://{}:{}{}", host, port_, path);
  }

 private:
  // Members are destroyed in reverse order, so the certificate files outlive the child and its
  // input pipe.
  velloran::testing::TempDir dir_;
  std::optional<ChildProcess> child_;
  UniqueFd input_;
  std::uint16_t port_ = 0;
};

// The JSON echo of the server's landing page.
Json landed(Response& r) {
  const std::string body = read_all(r);
  auto parsed = parse_json(body);
  EXPECT_TRUE(parsed) << body;
  // An unparsable body yields an empty Json, so later value() calls return their defaults and the
  // test goes on with the failure recorded.
  return parsed ? parsed->value : Json();
}

TEST(HttpRedirects, MethodAndBodyPerStatus) {
  TestServer server([](const RecordedRequest& req) {
    // "/from/<status>" redirects to "/to" with that status; every other target lands.
    if (req.target.starts_with("/from/")) return Reply::redirect_apart(std::stoi(req.target.substr(6)), "/to");
    return Reply::text(200, "landed");
  });
  struct Case {
    int status;
    std::string method;
    std::string then_method;
    std::string then_body;
  };
  // 301 and 302 turn POST into a bodiless GET, 303 does that to anything but HEAD, 302 keeps PUT
  // because only POST is changed, and 307 and 308 keep method and body.
  for (const Case& c : {Case{301, "POST", "GET", ""}, Case{302, "POST", "GET", ""}, Case{303, "PUT", "GET", ""},
                        Case{303, "HEAD", "HEAD", ""}, Case{302, "PUT", "PUT", "data"},
                        Case{307, "POST", "POST", "data"}, Case{308, "PATCH", "PATCH", "data"}}) {
    const std::size_t before = server.requests().size();
    Request req(c.method, server.url("/from/" + std::to_string(c.status)));
    req.headers = {{"Content-Type", "text/plain"}};
    if (c.method != "HEAD") req.body = "data";
    auto r = send(std::move(req));
    ASSERT_TRUE(r) << c.status << " " << r.error().text;
    EXPECT_EQ(r->status(), 200);
    const auto got = server.requests();
    // Each case adds two requests: the original and the one that followed the redirect.
    ASSERT_EQ(got.size(), before + 2);
    const RecordedRequest& hop = got.back();
    EXPECT_EQ(hop.target, "/to");
    EXPECT_EQ(hop.method, c.then_method) << c.status << " " << c.method;
    EXPECT_EQ(hop.body, c.then_body) << c.status << " " << c.method;
    // The body's headers go with the body.
    EXPECT_EQ(hop.header("Content-Type").has_value(), c.then_method == c.method) << c.status << " " << c.method;
  }
}

// Real servers write a redirect's head and its body apart, and the body may
// come late or never: the redirect is followed from its head alone.
TEST(HttpRedirects, FollowedHoweverTheRedirectsBodyArrives) {
  using Framing = Reply::Framing;
  using End = Reply::End;
  struct Case {
    const char* name;
    Framing framing;
    End end;
  };
  const Case cases[] = {
      {"content-length", Framing::content_length, End::complete},
      {"content-length-never-sent", Framing::content_length, End::silent},
      {"chunked", Framing::chunked, End::complete},
      {"chunked-never-ended", Framing::chunked, End::silent},
      {"until-close", Framing::until_close, End::complete},
      {"until-close-never-closed", Framing::until_close, End::silent},
  };
  // Six framings times five statuses: thirty servers, each answering one redirect.
  for (const Case& c : cases) {
    for (int status : {301, 302, 303, 307, 308}) {
      SCOPED_TRACE(fmt::format("{} {}", c.name, status));
      TestServer server([&](const RecordedRequest& req) {
        // The landing page echoes method and body, showing what the followed request sent.
        if (req.target != "/from") return Reply::text(200, req.method + " " + req.body);
        Reply r = Reply::redirect_apart(status, "/to");
        r.framing = c.framing;
        r.end = c.end;
        return r;
      });
      Request req("POST", server.url("/from"));
      req.body = "data";
      // In the silent cases, a client that waited for the redirect's body would hang; kBound turns
      // that into a failure.
      req.timeout = kBound;
      auto r = send(std::move(req));
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->status(), 200);
      // 307 and 308 keep POST and its body, giving "POST data"; 301 to 303 send a bodiless GET, so
      // the echo is "GET " with nothing after the space.
      EXPECT_EQ(read_all(*r), status >= 307 ? "POST data" : "GET ");
    }
  }
}

TEST(HttpRedirects, FollowedOverHttp2WhetherOrNotTheyCarryABody) {
  Http2Server server;
  for (const char* mode : {"bodiless", "bodiless-apart", "body", "silent"}) {
    for (int status : {301, 302, 303, 307, 308}) {
      SCOPED_TRACE(fmt::format("{} {}", mode, status));
      Request req("PUT", server.url(fmt::format("/redirect/{}/{}", status, mode)));
      req.body = "data";
      req.timeout = kBound;
      auto r = send(std::move(req));
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->status(), 200);
      const Json echo = landed(*r);
      EXPECT_EQ(echo.value("path", ""), "/landed");
      // Here the method is PUT, so only 303 turns it into GET and drops the body; 301 and 302 keep
      // both.
      EXPECT_EQ(echo.value("method", ""), status == 303 ? "GET" : "PUT");
      EXPECT_EQ(echo.value("body", ""), status == 303 ? "" : "data");
    }
  }

  // The other rules of the loop hold over HTTP/2 too: credentials stay with
  // their origin, and ten hops are the most.
  Request away = get(server.url("/redirect/307/body?to=" + server.url("/landed", "localhost")));
  away.headers = {{"Authorization", "Bearer test-token"}};
  auto r = send(std::move(away));
  ASSERT_TRUE(r) << r.error().text;
  const Json echo = landed(*r);
  EXPECT_EQ(echo.value("authority", ""), fmt::format("localhost:{}", server.port()));
  // The authority shows the hop reached localhost, and the null authorization shows the header was
  // dropped on the way.
  EXPECT_TRUE(echo.at("authorization").is_null());

  // "/hops/N" counts down to "/hops/0", so ten redirects still land and eleven fail with the same
  // message as over HTTP/1.
  auto ten = send(get(server.url("/hops/10")));
  ASSERT_TRUE(ten) << ten.error().text;
  EXPECT_EQ(landed(*ten).value("path", ""), "/hops/0");
  auto eleven = send(get(server.url("/hops/11")));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().text, "Maximum (10) redirects followed");
}

TEST(HttpRedirects, AtMostTen) {
  TestServer server([](const RecordedRequest& req) {
    // "/n" redirects to "/n-1" until "/0" answers: "/10" takes ten redirects and "/11" takes
    // eleven.
    const int n = std::stoi(req.target.substr(1));
    return n == 0 ? Reply::text(200, "end") : Reply::redirect(302, "/" + std::to_string(n - 1));
  });
  auto ten = send(get(server.url("/10")));
  ASSERT_TRUE(ten) << ten.error().text;
  EXPECT_EQ(read_all(*ten), "end");

  auto eleven = send(get(server.url("/11")));
  ASSERT_FALSE(eleven);
  // Too many redirects is reported as kind other, not as a connect or setup failure.
  EXPECT_EQ(eleven.error().kind, FailureKind::other);
  EXPECT_EQ(eleven.error().text, "Maximum (10) redirects followed");
}

TEST(HttpRedirects, CredentialsStayWithTheirOrigin) {
  TestServer other([](const RecordedRequest&) { return Reply::text(200, "other"); });
  TestServer server([&](const RecordedRequest& req) {
    if (req.target == "/same") return Reply::redirect_apart(302, "/final");
    // "/same" stays on this origin; "/away" goes to the other server, whose different port makes
    // it another origin.
    if (req.target == "/away") return Reply::redirect_apart(307, other.url("/final"));
    return Reply::text(200, "here");
  });
  for (const char* path : {"/same", "/away"}) {
    Request req = get(server.url(path));
    // X-Api-Key is marked as carrying a secret, so it is dropped across origins like Authorization
    // and Cookie; X-Keep is not, so it goes along.
    req.headers = {{"Authorization", "Bearer test-token"},
                   {"Cookie", "c=1"},
                   {"X-Keep", "1"},
                   {"X-Api-Key", "test-key", /*carries_secret=*/true}};
    ASSERT_TRUE(send(std::move(req)));
  }
  // Index 0 is "/same" and index 1 its hop to "/final"; "/away" went on to the other server.
  const RecordedRequest same = server.requests().at(1);
  EXPECT_EQ(same.header("Authorization"), "Bearer test-token");
  EXPECT_EQ(same.header("Cookie"), "c=1");
  EXPECT_EQ(same.header("X-Api-Key"), "test-key");
  const RecordedRequest away = other.requests().at(0);
  EXPECT_FALSE(away.header("Authorization"));
  EXPECT_FALSE(away.header("Cookie"));
  EXPECT_FALSE(away.header("X-Api-Key"));
  EXPECT_EQ(away.header("X-Keep"), "1");
}

TEST(HttpRedirects, ManualModeAndNonRedirectingStatuses) {
  TestServer server([](const RecordedRequest& req) {
    if (req.target == "/304") return Reply::redirect(304, "/x");
    if (req.target == "/bare") return Reply::text(302, "no location");
    return Reply::redirect(301, "/x");
  });
  Request manual = get(server.url("/"));
  // With following off, the 301 itself comes back with its Location.
  manual.follow_redirects = false;
  auto r = send(std::move(manual));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 301);
  EXPECT_EQ(r->header("location"), "/x");

  // 304 carries a Location but is not a redirect to follow.
  auto not_modified = send(get(server.url("/304")));
  ASSERT_TRUE(not_modified);
  EXPECT_EQ(not_modified->status(), 304);
  // A 302 without Location comes back as it is, body included.
  auto bare = send(get(server.url("/bare")));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status(), 302);
  EXPECT_EQ(read_all(*bare), "no location");
  // Three requests for three sends: none of the responses led to a second request.
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(HttpRedirects, OnlyToHttpAndHttps) {
  // A Location with the file scheme is refused with kind other rather than followed.
  TestServer server([](const RecordedRequest&) { return Reply::redirect(302, "file:///etc/passwd"); });
  auto r = send(get(server.url()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::other);
}

}  // namespace
}  // namespace velloran::http
