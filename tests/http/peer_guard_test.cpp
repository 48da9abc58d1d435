#include "http/peer_guard.hpp"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/send_support.hpp"
#include "support/test_server.hpp"

namespace velloran::http {
namespace {

using ::testing::HasSubstr;
using velloran::testing::RecordedRequest;
using velloran::testing::Reply;
using velloran::testing::TestServer;
using namespace std::chrono_literals;
using namespace velloran::http::testing;

TEST(HttpRouting, PinnedResolutionAndSocketGuard) {
  TestServer server([](const RecordedRequest&) { return Reply::text(200, "pinned"); });
  const std::string url = "http://pinned.invalid:" + std::to_string(server.port()) + "/";
  Request pinned = get(url);
  pinned.pinned_hosts = {{"pinned.invalid", server.port(), {"127.0.0.1"}}};
  pinned.allowed_peers = std::vector<PeerAddress>{{"127.0.0.1", server.port()}};
  auto r = send(std::move(pinned));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(read_all(*r), "pinned");
  EXPECT_EQ(server.requests().at(0).header("Host"), "pinned.invalid:" + std::to_string(server.port()));

  // The guard refuses any other address, also one written in the URL.
  Request guarded = get(server.url());
  guarded.allowed_peers = std::vector<PeerAddress>{{"127.0.0.2", server.port()}};
  auto refused = send(std::move(guarded));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::connect);
  EXPECT_THAT(refused.error().causes, ::testing::Contains(HasSubstr("127.0.0.1:" + std::to_string(server.port()))));
  EXPECT_EQ(server.requests().size(), 1u);

  // A name whose first character is "-" is pinned as it is; one longer than
  // libcurl's pins hold is refused before anything starts.
  const std::string dash_host = "-pinned.invalid";
  Request dash = get("http://" + dash_host + ":" + std::to_string(server.port()) + "/");
  dash.pinned_hosts = {{dash_host, server.port(), {"127.0.0.1"}}};
  auto answered = send(std::move(dash));
  ASSERT_TRUE(answered) << answered.error().text;
  const std::string long_host = std::string(252, 'a') + ".invalid";
  Request too_long = get("http://" + long_host + ":" + std::to_string(server.port()) + "/");
  too_long.pinned_hosts = {{long_host, server.port(), {"127.0.0.1"}}};
  auto unpinned = send(std::move(too_long));
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().kind, FailureKind::setup);
  EXPECT_EQ(unpinned.error().text, "a host name of more than 255 characters cannot be pinned");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpRouting, DirectIgnoresTheEnvironmentsProxy) {
  TestServer server([](const RecordedRequest&) { return Reply::text(200, "direct"); });
  TestServer proxy([](const RecordedRequest&) { return Reply::text(200, "via proxy"); });
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  ::setenv("no_proxy", "", 1);
  auto proxied = send(get(server.url()));
  Request req = get(server.url());
  req.direct = true;
  auto direct = send(std::move(req));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(proxied && direct);
  EXPECT_EQ(read_all(*proxied), "via proxy");
  EXPECT_EQ(read_all(*direct), "direct");
}

}  // namespace
}  // namespace velloran::http
