/*
 * Checks how requests reach their peer. It covers host names pinned to fixed addresses, a guard
 * that lists the only peers a connection may reach, and environment proxies being bypassed for the
 * local machine and for direct calls. It also checks which URLs count as naming the local machine.
 * Each test sends through send() to a local TestServer, then checks the reply body, the failure
 * kind and text, and what the server or proxy recorded. Proxy variables are set and unset in the
 * process environment, so they affect every request sent while they are set.
 */
#include "http/peer_guard.hpp"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/local_machine.hpp"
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
  // Names under .invalid never resolve through DNS, so a reply here proves the pinned address was
  // used.
  TestServer server([](const RecordedRequest&) { return Reply::text(200, "pinned"); });
  const std::string url = "http://pinned.invalid:" + std::to_string(server.port()) + "/";
  Request pinned = get(url);
  pinned.pinned_hosts = {{"pinned.invalid", server.port(), {"127.0.0.1"}}};
  pinned.allowed_peers = std::vector<PeerAddress>{{"127.0.0.1", server.port()}};
  auto r = send(std::move(pinned));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(read_all(*r), "pinned");
  // The pin changes only where the connection goes; the Host header still carries the URL's own
  // name and port.
  EXPECT_EQ(server.requests().at(0).header("Host"), "pinned.invalid:" + std::to_string(server.port()));

  // The guard refuses any other address, also one written in the URL.
  Request guarded = get(server.url());
  guarded.allowed_peers = std::vector<PeerAddress>{{"127.0.0.2", server.port()}};
  auto refused = send(std::move(guarded));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::connect);
  EXPECT_THAT(refused.error().causes, ::testing::Contains(HasSubstr("127.0.0.1:" + std::to_string(server.port()))));
  // Still one recorded request: the refused connection never reached the server.
  EXPECT_EQ(server.requests().size(), 1u);

  // A name whose first character is "-" is pinned as it is; one longer than
  // libcurl's pins hold is refused before anything starts.
  const std::string dash_host = "-pinned.invalid";
  Request dash = get("http://" + dash_host + ":" + std::to_string(server.port()) + "/");
  dash.pinned_hosts = {{dash_host, server.port(), {"127.0.0.1"}}};
  auto answered = send(std::move(dash));
  ASSERT_TRUE(answered) << answered.error().text;
  // 252 letters plus ".invalid" (8 characters) make 260 characters, over the 255 limit, so send
  // fails at setup.
  const std::string long_host = std::string(252, 'a') + ".invalid";
  Request too_long = get("http://" + long_host + ":" + std::to_string(server.port()) + "/");
  too_long.pinned_hosts = {{long_host, server.port(), {"127.0.0.1"}}};
  auto unpinned = send(std::move(too_long));
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().kind, FailureKind::setup);
  EXPECT_EQ(unpinned.error().text, "a host name of more than 255 characters cannot be pinned");
  // Two requests in all: the dash host's request got through, and the over-long one never
  // connected.
  EXPECT_EQ(server.requests().size(), 2u);
}

// The environment's proxies carry every request but those to the local
// machine and the calls that must connect directly.
TEST(HttpRouting, TheEnvironmentsProxyNeverStandsBeforeTheLocalMachine) {
  // The two servers answer different bodies, so each reply shows whether it went direct or through
  // the proxy.
  TestServer server([](const RecordedRequest&) { return Reply::text(200, "direct"); });
  TestServer proxy([](const RecordedRequest&) { return Reply::text(200, "via proxy"); });
  // A SOCKS proxy that never answers its greeting: one request sent there
  // waits until its time-out.
  TestServer silent_socks;
  const std::string port = std::to_string(server.port());
  const std::string far = "http://far.invalid:" + port + "/";
  struct Variables {
    const char* name;
    std::string value;
  };
  // One pass with a plain HTTP proxy, one with ALL_PROXY at the silent SOCKS server; a local
  // request sent to that proxy would hang until kBound and fail.
  for (const Variables& v : {Variables{"http_proxy", proxy.url()},
                             Variables{"ALL_PROXY", "socks5h://127.0.0.1:" + std::to_string(silent_socks.port())}}) {
    SCOPED_TRACE(v.name);
    ::setenv(v.name, v.value.c_str(), 1);
    ::setenv("no_proxy", "", 1);
    // The loopback address written in full, shortened, as one decimal number, and localhost in any
    // case or as a subdomain.
    for (const std::string host : {"127.0.0.1", "127.1", "2130706433", "localhost", "LocalHost", "api.localhost"}) {
      Request req = get("http://" + host + ":" + port + "/");
      // kBound turns a request stuck at the silent proxy into a failure instead of a hang.
      req.timeout = kBound;
      auto r = send(std::move(req));
      ASSERT_TRUE(r) << host << ": " << r.error().text;
      EXPECT_EQ(read_all(*r), "direct") << host;
    }
    // far.invalid is not local, so only direct keeps it off the proxy; the pin is what lets it
    // reach the server.
    Request pinned = get(far);
    pinned.direct = true;
    pinned.pinned_hosts = {{"far.invalid", server.port(), {"127.0.0.1"}}};
    auto direct = send(std::move(pinned));
    ASSERT_TRUE(direct) << direct.error().text;
    EXPECT_EQ(read_all(*direct), "direct");
    ::unsetenv(v.name);
  }

  // Any other host goes through the proxy.
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  // Neither local nor direct, so the request goes through the proxy.
  auto proxied = send(get(far));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(proxied) << proxied.error().text;
  EXPECT_EQ(read_all(*proxied), "via proxy");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // The proxy records the absolute URL as its target, the request form used through an HTTP proxy.
  EXPECT_EQ(proxy.requests().at(0).target, far);
}

TEST(HttpRouting, WhatNamesTheLocalMachine) {
  for (const char* url :
       {"http://localhost/", "http://LOCALHOST:8/", "http://localhost./", "http://a.b.localhost/", "http://127.0.0.1/",
        "http://127.255.1.2/", "http://127.1/", "http://2130706433/", "http://0x7f.1/", "https://[::1]:9/",
        "http://[0:0::1]/", "http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:2]/", "http://user:pw@127.0.0.1/"}) {
    // Loopback in many notations: any 127.x.y.z, short and numeric IPv4 forms, ::1 written in full
    // or compressed, IPv4-mapped loopback, and URLs with a trailing dot, a port or user info.
    EXPECT_TRUE(names_local_machine(url)) << url;
  }
  for (const char* url :
       {"http://localhost.example/", "http://mylocalhost/", "http://128.0.0.1/", "http://10.0.0.1/", "http://0.0.0.0/",
        "http://[::2]/", "http://[::ffff:10.0.0.1]/", "http://example.com/", "not a url", ""}) {
    EXPECT_FALSE(names_local_machine(url)) << url;
  }
}

}  // namespace
}  // namespace velloran::http
