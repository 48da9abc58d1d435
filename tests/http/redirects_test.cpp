#include "http/redirects.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/send_support.hpp"
#include "support/test_server.hpp"

namespace velloran::http {
namespace {

using velloran::testing::RecordedRequest;
using velloran::testing::Reply;
using velloran::testing::TestServer;
using namespace std::chrono_literals;
using namespace velloran::http::testing;

TEST(HttpRedirects, MethodAndBodyPerStatus) {
  TestServer server([](const RecordedRequest& req) {
    if (req.target.starts_with("/from/")) return Reply::redirect(std::stoi(req.target.substr(6)), "/to");
    return Reply::text(200, "landed");
  });
  struct Case {
    int status;
    std::string method;
    std::string then_method;
    std::string then_body;
  };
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
    ASSERT_EQ(got.size(), before + 2);
    const RecordedRequest& hop = got.back();
    EXPECT_EQ(hop.target, "/to");
    EXPECT_EQ(hop.method, c.then_method) << c.status << " " << c.method;
    EXPECT_EQ(hop.body, c.then_body) << c.status << " " << c.method;
    // The body's headers go with the body.
    EXPECT_EQ(hop.header("Content-Type").has_value(), c.then_method == c.method) << c.status << " " << c.method;
  }
}

TEST(HttpRedirects, AtMostTen) {
  TestServer server([](const RecordedRequest& req) {
    const int n = std::stoi(req.target.substr(1));
    return n == 0 ? Reply::text(200, "end") : Reply::redirect(302, "/" + std::to_string(n - 1));
  });
  auto ten = send(get(server.url("/10")));
  ASSERT_TRUE(ten) << ten.error().text;
  EXPECT_EQ(read_all(*ten), "end");

  auto eleven = send(get(server.url("/11")));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind, FailureKind::other);
  EXPECT_EQ(eleven.error().text, "Maximum (10) redirects followed");
}

TEST(HttpRedirects, CredentialsStayWithTheirOrigin) {
  TestServer other([](const RecordedRequest&) { return Reply::text(200, "other"); });
  TestServer server([&](const RecordedRequest& req) {
    if (req.target == "/same") return Reply::redirect(302, "/final");
    if (req.target == "/away") return Reply::redirect(307, other.url("/final"));
    return Reply::text(200, "here");
  });
  for (const char* path : {"/same", "/away"}) {
    Request req = get(server.url(path));
    req.headers = {{"Authorization", "Bearer test-token"},
                   {"Cookie", "c=1"},
                   {"X-Keep", "1"},
                   {"X-Api-Key", "test-key", /*carries_secret=*/true}};
    ASSERT_TRUE(send(std::move(req)));
  }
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
  manual.follow_redirects = false;
  auto r = send(std::move(manual));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 301);
  EXPECT_EQ(r->header("location"), "/x");

  auto not_modified = send(get(server.url("/304")));
  ASSERT_TRUE(not_modified);
  EXPECT_EQ(not_modified->status(), 304);
  auto bare = send(get(server.url("/bare")));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status(), 302);
  EXPECT_EQ(read_all(*bare), "no location");
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(HttpRedirects, OnlyToHttpAndHttps) {
  TestServer server([](const RecordedRequest&) { return Reply::redirect(302, "file:///etc/passwd"); });
  auto r = send(get(server.url()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FailureKind::other);
}

}  // namespace
}  // namespace velloran::http
