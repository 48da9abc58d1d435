#include "oauth/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "process/child_process.hpp"
#include "process/pipe_io.hpp"
#include "support/driver_process.hpp"

namespace velloran {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Roomy enough for a loaded machine; only the tests of the bounds wait them out.
const OAuthWaitLimits kQuick{.consent_timeout = 30s, .request_line_grace = 5s};

std::uint16_t port_of(const LoopbackStart& start) {
  const std::string prefix = "http://127.0.0.1:";
  const auto end = start.redirect_uri.find("/callback");
  return static_cast<std::uint16_t>(std::stoi(start.redirect_uri.substr(prefix.size(), end - prefix.size())));
}

UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect is only recorded as a test failure; the descriptor is returned anyway.
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// A socket listening on 127.0.0.1, and its port.
std::pair<UniqueFd, std::uint16_t> occupy_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is zero from the {} initialiser, so the kernel picks a free port, which getsockname
  // then reads back.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // Listening keeps the port busy for as long as the descriptor lives, which the fallback test
  // relies on.
  EXPECT_EQ(::listen(fd.get(), 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return {std::move(fd), ntohs(addr.sin_port)};
}

// Sends `request` (then ends it when asked) and reads the answer to the end.
std::string exchange(std::uint16_t port, const std::string& request, bool end_after = true) {
  // Reads until the peer closes or an error occurs, so this returns only after the listener has
  // closed its end.
  UniqueFd fd = connect_to(port);
  if (!request.empty()) {
    EXPECT_TRUE(write_all(fd.get(), request).has_value());
  }
  // Half-closing tells the listener no more bytes will come, while the socket stays open to read
  // the answer. A request line without a newline then still ends at end of stream.
  if (end_after) ::shutdown(fd.get(), SHUT_WR);
  std::string answer;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer;
}

std::string json_of(const OAuthCallbackResult& r) { return write_json(to_reply(r)); }

// Compared byte for byte with what a real client receives, so any change to the page must be made
// here too.
const std::string kSuccessPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Connected</title><style>"
    "body{font-family:system-ui,sans-serif;background:#0b0b0f;color:#e5e5ee;display:grid;place-items:center;"
    "height:100vh;margin:0}.card{text-align:center;max-width:28rem;padding:2rem}h1{font-size:1.25rem;margin:0 0 "
    ".5rem}p{opacity:.75;line-height:1.5}</style></head><body><div class=\"card\"><h1>Connected</h1>"
    "<p>Authorization complete. You can close this tab and return to Corvek Velloran.</p></div></body></html>";
const std::string kFailureBody =
    "<h1>Authorization failed</h1><p>Something went wrong. You can close this tab and try again in Corvek "
    "Velloran.</p>";

TEST(ParseQueryString, TakesTheTargetsQueryAndDecodesOnlyValues) {
  struct Case {
    std::string line;
    CallbackQuery query;
  };
  // Only values are percent-decoded, and there '+' becomes a space. A broken escape such as %4 or
  // %zz is kept as it is, and %FF becomes U+FFFD. "%%41" keeps the first '%' and decodes %41,
  // giving "%A". Keys are not decoded, a piece without '=' is dropped, and a later duplicate
  // replaces an earlier one. Everything after '?' up to the white space counts, a fragment
  // included.
  const std::vector<Case> cases = {
      {"GET /callback?code=abc&state=xyz HTTP/1.1\r\n", {{"code", "abc"}, {"state", "xyz"}}},
      {"GET /callback?error=access_denied&error_description=User+denied%20it HTTP/1.1\r\n",
       {{"error", "access_denied"}, {"error_description", "User denied it"}}},
      {"GET /x?a=%41&b=%4&c=%zz&d=%2B&e=a+b&f=%E2%9C%93&g=%FF&h=%%41&i=%4%41 HTTP/1.1",
       {{"a", "A"},
        {"b", "%4"},
        {"c", "%zz"},
        {"d", "+"},
        {"e", "a b"},
        {"f", "\xE2\x9C\x93"},
        {"g", "\xEF\xBF\xBD"},
        {"h", "%A"},
        {"i", "%4A"}}},
      {"GET /x?error%5Fdescription=x HTTP/1.1", {{"error%5Fdescription", "x"}}},
      {"GET /x?code&state=s&&a=b=c&=v&r=1&r=2 HTTP/1.1", {{"state", "s"}, {"a", "b=c"}, {"", "v"}, {"r", "2"}}},
      {"GET /x?k=v#frag?x=y HTTP/1.1", {{"k", "v#frag?x=y"}}},
      {" \tGET \u3000 /x?code=1\u00a0HTTP/1.1", {{"code", "1"}}},  // Unicode white space separates too
      {"GET /callback HTTP/1.1\r\n", {}},
      {"GET\r\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query_string(c.line), c.query) << c.line;
}

TEST(OAuthReplies, KeepTheirMemberOrder) {
  // Members come out in declaration order, not sorted as in the MCP lines.
  EXPECT_EQ(write_json(to_reply(LoopbackStart{"oauth-49152-0", "http://127.0.0.1:49152/callback"})),
            R"({"listenerId":"oauth-49152-0","redirectUri":"http://127.0.0.1:49152/callback"})");
  EXPECT_EQ(json_of({.code = "", .state = std::nullopt, .error = "e", .error_description = "d"}),
            R"({"code":"","state":null,"error":"e","errorDescription":"d"})");
}

TEST(OAuthLoopback, StartListensOnLoopbackAndNumbersListeners) {
  // Both nullopt and port 0 let the system choose a port. The ids have the form oauth-<port>-<n>,
  // where n grows by one with each listener started in the process.
  auto first = oauth_loopback_start(std::nullopt);
  auto second = oauth_loopback_start(0);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  const auto port = port_of(*first);
  EXPECT_GT(port, 0);
  EXPECT_EQ(first->redirect_uri, fmt::format("http://127.0.0.1:{}/callback", port));
  const std::string prefix = fmt::format("oauth-{}-", port);
  ASSERT_TRUE(first->listener_id.starts_with(prefix)) << first->listener_id;
  const auto n = std::stoull(first->listener_id.substr(prefix.size()));
  EXPECT_EQ(second->listener_id, fmt::format("oauth-{}-{}", port_of(*second), n + 1));

  // Listening on 127.0.0.1 only (0100007F), state 0A (LISTEN).
  std::ifstream tcp("/proc/net/tcp");
  std::string table((std::istreambuf_iterator<char>(tcp)), {});
  // {:04X} writes the port as four upper-case hex digits, as /proc/net/tcp does. For example, port
  // 49152 is C000.
  EXPECT_THAT(table, ::testing::HasSubstr(fmt::format("0100007F:{:04X} 00000000:0000 0A", port)));
  // No LISTEN row on the wildcard address may carry the same port.
  EXPECT_THAT(table, ::testing::Not(::testing::HasSubstr(fmt::format("00000000:{:04X} 00000000:0000 0A", port))));
  oauth_loopback_cancel(first->listener_id);
  oauth_loopback_cancel(second->listener_id);
}

TEST(OAuthLoopback, APreferredPortIsTakenWhenFreeAndFallsBackWhenNot) {
  std::uint16_t free_port;
  {
    auto [fd, port] = occupy_port();
    // Closing the socket at the end of the block frees a port the kernel just chose, which is then
    // asked for as the preferred one.
    free_port = port;
  }
  auto preferred = oauth_loopback_start(free_port);
  ASSERT_TRUE(preferred.has_value());
  EXPECT_EQ(port_of(*preferred), free_port);

  // This socket stays open for the rest of the test, so the preferred port is busy and the start
  // has to pick another.
  auto [busy, busy_port] = occupy_port();
  auto fallback = oauth_loopback_start(busy_port);
  ASSERT_TRUE(fallback.has_value());
  EXPECT_NE(port_of(*fallback), busy_port);
  EXPECT_GT(port_of(*fallback), 0);
  oauth_loopback_cancel(preferred->listener_id);
  oauth_loopback_cancel(fallback->listener_id);
}

TEST(OAuthLoopback, TheBrowserGetsThePageAndTheWaitTheQuery) {
  // A real HTTP client: Python's http.client.
  const std::string client =
      "import http.client, sys\n"
      "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=10)\n"
      "c.request('GET', sys.argv[2])\n"
      "r = c.getresponse()\n"
      "print(r.status, r.reason)\n"
      "for h in ('Content-Type', 'Content-Length', 'Connection'): print(h + ': ' + r.getheader(h))\n"
      "print(r.read().decode())\n";
  struct Case {
    std::string target;
    std::string reply;
    bool connected;
  };
  // A code brings the success page and an error brings the failure page. In both cases, the
  // members absent from the query are null in the reply.
  const std::vector<Case> cases = {
      {"/callback?code=abc&state=xyz", R"({"code":"abc","state":"xyz","error":null,"errorDescription":null})", true},
      {"/callback?error=access_denied&error_description=User+denied%20it",
       R"({"code":null,"state":null,"error":"access_denied","errorDescription":"User denied it"})", false},
  };
  for (const auto& c : cases) {
    auto start = oauth_loopback_start(std::nullopt);
    ASSERT_TRUE(start.has_value());
    // The client is a separate process, so the wait on this thread can accept and answer its
    // request.
    auto child = ChildProcess::start({.program = "/usr/bin/python3",
                                      .args = {"-c", client, std::to_string(port_of(*start)), c.target},
                                      .stdout_mode = Stdio::pipe});
    ASSERT_TRUE(child.has_value()) << child.error();
    auto result = oauth_loopback_wait_within(start->listener_id, kQuick);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(json_of(*result), c.reply);

    UniqueFd out = child->take_stdout();
    LineReader reader(out.get());
    std::vector<std::string> lines;
    while (auto line = reader.next_line()) {
      if (!*line) break;
      lines.push_back(**line);
    }
    EXPECT_EQ(child->wait(), (ExitStatus{.code = 0}));
    // The lines are the status, three headers and the body, which is a single line because the
    // page holds no newline.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "200 OK");
    EXPECT_EQ(lines[1], "Content-Type: text/html; charset=utf-8");
    // Content-Length must equal the length of the body as read, which shows the whole page was
    // sent.
    EXPECT_EQ(lines[2], fmt::format("Content-Length: {}", lines[4].size()));
    EXPECT_EQ(lines[3], "Connection: close");
    if (c.connected) {
      EXPECT_EQ(lines[4], kSuccessPage);
    } else {
      EXPECT_THAT(lines[4], ::testing::HasSubstr("<title>Authorization failed</title>"));
      EXPECT_THAT(lines[4], ::testing::HasSubstr(kFailureBody));
    }
  }
}

TEST(OAuthLoopback, EveryFirstRequestLineEndsTheWait) {
  struct Case {
    std::string request;
    std::string reply_or_error;
    std::string page_has;  // empty: no answer at all
  };
  // 30000 bytes of headers follow the line. Only the request line decides the outcome, and the
  // whole page must still come back.
  const std::string headers = "Host: 127.0.0.1\r\nX-Filler: " + std::string(30'000, 'h') + "\r\n\r\n";
  const std::string nulls = R"({"code":null,"state":null,"error":null,"errorDescription":null})";
  // Any first request line ends the wait, whatever its path, so /elsewhere still yields its code.
  // An empty code counts as Connected, while neither code nor error gets the failure page. A line
  // that is not UTF-8, or one over 8192 bytes, fails the wait, and the client gets no answer at
  // all.
  const std::vector<Case> cases = {
      {"GET /elsewhere?code=1 HTTP/1.1\r\n" + headers,
       R"({"code":"1","state":null,"error":null,"errorDescription":null})", "<h1>Connected</h1>"},
      {"GET /callback?code= HTTP/1.1\r\n\r\n", R"({"code":"","state":null,"error":null,"errorDescription":null})",
       "<h1>Connected</h1>"},
      {"GET /callback?code=1&state=2", R"({"code":"1","state":"2","error":null,"errorDescription":null})",
       "<h1>Connected</h1>"},  // no line feed before the end
      {"GET /callback HTTP/1.1\r\n\r\n", nulls, "<h1>Authorization failed</h1>"},
      {"GET /callback?code=\xff HTTP/1.1\r\n\r\n",
       "Could not read the callback request: the request line is not valid UTF-8", ""},
      {"GET /callback?code=" + std::string(8200, 'a'),
       "Could not read the callback request: the request line is longer than 8192 bytes", ""},
  };
  for (const auto& c : cases) {
    auto start = oauth_loopback_start(std::nullopt);
    ASSERT_TRUE(start.has_value());
    // The client runs on its own thread, because the wait on this thread is what answers it.
    auto answer = std::async(std::launch::async, exchange, port_of(*start), c.request, true);
    auto result = oauth_loopback_wait_within(start->listener_id, kQuick);
    const std::string got = result ? json_of(*result) : result.error();
    // Only the first 40 characters are printed, since two requests run to thousands of bytes.
    EXPECT_EQ(got, c.reply_or_error) << c.request.substr(0, 40);
    const std::string page = answer.get();
    if (c.page_has.empty()) {
      EXPECT_EQ(page, "");
    } else {
      EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page.substr(0, 40);
      EXPECT_THAT(page, ::testing::HasSubstr(c.page_has));
      EXPECT_TRUE(page.ends_with("</html>")) << "the whole page arrives";
    }
  }
}

TEST(OAuthLoopback, ARedirectBeforeTheWaitIsAnsweredWhenItRuns) {
  auto start = oauth_loopback_start(std::nullopt);
  ASSERT_TRUE(start.has_value());
  auto answer = std::async(std::launch::async, exchange, port_of(*start), "GET /callback?code=early HTTP/1.1\r\n\r\n",
                           true);
  // Request and connection both come before the wait begins. The listening socket queues the
  // connection, so the wait still finds it.
  std::this_thread::sleep_for(200ms);
  auto result = oauth_loopback_wait_within(start->listener_id, kQuick);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->code, "early");
  EXPECT_THAT(answer.get(), ::testing::HasSubstr("<h1>Connected</h1>"));
}

// Whether the peer has closed the connection: it reads the end of the stream.
bool closed_by_peer(int fd) {
  // Waits up to ten seconds for something to read. Only a zero-byte read, the end of the stream,
  // counts as closed; data, an error or the timeout do not.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10'000) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

// curl, a real HTTP client, fetching `url`: what it printed (the page).
std::string curl(const std::string& url) {
  auto child =
      ChildProcess::start({.program = "curl", .args = {"-sS", "--max-time", "30", url}, .stdout_mode = Stdio::pipe});
  EXPECT_TRUE(child.has_value()) << child.error();
  if (!child) return {};
  UniqueFd out = child->take_stdout();
  std::string page;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n <= 0) break;
    page.append(buf, static_cast<std::size_t>(n));
  }
  // curl exits non-zero on any HTTP or connection failure, so a success here means the page
  // arrived.
  EXPECT_EQ(child->wait(), (ExitStatus{.code = 0}));
  return page;
}

// Browsers open spare connections that send nothing before the one that
// brings the redirect: those neither end the wait nor hold it.
TEST(OAuthLoopback, SpareConnectionsNeitherEndNorHoldTheWait) {
  struct Case {
    std::string name;
    int silent;       // connections that stay open and send nothing
    bool one_closes;  // and one that connects and closes at once
  };
  // The last case opens four more silent connections than kOAuthMaxConnections, so the oldest are
  // pushed out and the curl connection is still taken.
  const Case cases[] = {
      {"a hover and a mouse-down", 2, false},
      {"one that closes first", 1, true},
      {"more than the wait holds", static_cast<int>(kOAuthMaxConnections) + 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = oauth_loopback_start(std::nullopt);
    ASSERT_TRUE(start.has_value());
    const auto port = port_of(*start);
    // The wait runs on another thread so that this one can open the connections and then fetch the
    // page.
    auto wait = std::async(std::launch::async, [&] { return oauth_loopback_wait_within(start->listener_id, kQuick); });
    std::vector<UniqueFd> spare;
    for (int i = 0; i < c.silent; ++i) spare.push_back(connect_to(port));
    // reset closes the descriptor right after the connect, giving a connection that ends without
    // sending anything.
    if (c.one_closes) connect_to(port).reset();
    std::this_thread::sleep_for(100ms);  // taken by the wait before the request comes
    const std::string page = curl(start->redirect_uri + "?code=real&state=s1");
    auto result = wait.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(json_of(*result), R"({"code":"real","state":"s1","error":null,"errorDescription":null})");
    EXPECT_THAT(page, ::testing::HasSubstr("<h1>Connected</h1>"));
    // Every spare connection is closed once the wait has ended.
    for (const UniqueFd& fd : spare) EXPECT_TRUE(closed_by_peer(fd.get()));
  }
}

// At most kOAuthMaxConnections are held: each connection past that pushes
// out the oldest that has sent nothing, never one that has begun its line,
// which then ends the wait when its line is whole.
TEST(OAuthLoopback, PastItsBoundTheWaitLetsTheOldestSilentConnectionsGo) {
  auto start = oauth_loopback_start(std::nullopt);
  ASSERT_TRUE(start.has_value());
  const auto port = port_of(*start);
  auto wait = std::async(std::launch::async, [&] { return oauth_loopback_wait_within(start->listener_id, kQuick); });
  // This connection begins its line before any silent one arrives, so it is the oldest held
  // connection yet must never be pushed out.
  const UniqueFd begun = connect_to(port);
  const std::string first_half = "GET /callback?code=kept&state=s2";
  ASSERT_EQ(::send(begun.get(), first_half.data(), first_half.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(first_half.size()));
  // begun holds one slot, the first kOAuthMaxConnections - 1 silent ones fill the rest, and each
  // of the kPast after them pushes out the oldest silent one. Example with a bound of 8: 7 + 4 =
  // 11 silent connections; silent[0] to silent[3] are closed, and silent[4] to silent[10] plus
  // begun make 8.
  constexpr std::size_t kPast = 4;
  std::vector<UniqueFd> silent;
  for (std::size_t i = 0; i < kOAuthMaxConnections - 1 + kPast; ++i) {
    silent.push_back(connect_to(port));
    std::this_thread::sleep_for(5ms);  // taken one by one, in this order
  }
  for (std::size_t i = 0; i < kPast; ++i) EXPECT_TRUE(closed_by_peer(silent[i].get())) << i;
  for (std::size_t i = kPast; i < silent.size(); ++i) {
    // A zero-timeout poll that returns 0 means no data and no end of stream, so the connection is
    // still held.
    pollfd p{silent[i].get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << i << " is still held";
  }
  const std::string second_half = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Finishing the begun line is what ends the wait, after all the pushing out.
  ASSERT_EQ(::send(begun.get(), second_half.data(), second_half.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(second_half.size()));
  auto result = wait.get();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(json_of(*result), R"({"code":"kept","state":"s2","error":null,"errorDescription":null})");
  // Once the wait has ended, every silent connection still held is closed as well.
  for (std::size_t i = kPast; i < silent.size(); ++i) EXPECT_TRUE(closed_by_peer(silent[i].get())) << i;
}

TEST(OAuthLoopback, AWaitWithoutARequestLineEndsAtItsDeadline) {
  // Each case must take at least the 300 ms consent time and well under 5 s. With nothing sent, it
  // ends as the consent timeout. A line begun but never ended fails as a read that timed out.
  const OAuthWaitLimits limits{.consent_timeout = 300ms, .request_line_grace = 200ms};
  struct Case {
    std::string sent;  // by the one connection, which then stays open
    std::string error;
  };
  const Case cases[] = {
      {"", "Timed out waiting for OAuth consent."},
      {"GET /callback?code=", "Could not read the callback request: Connection timed out (os error 110)"},
  };
  for (const Case& c : cases) {
    auto start = oauth_loopback_start(std::nullopt);
    ASSERT_TRUE(start.has_value());
    UniqueFd connection = connect_to(port_of(*start));
    if (!c.sent.empty()) {
      ASSERT_TRUE(write_all(connection.get(), c.sent).has_value());
    }
    const auto began = Clock::now();
    auto result = oauth_loopback_wait_within(start->listener_id, limits);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    // The elapsed time is measured around the wait alone, so it shows the bound was waited out and
    // not cut short.
    EXPECT_GE(Clock::now() - began, 300ms);
    EXPECT_LT(Clock::now() - began, 5s);
  }
}

TEST(OAuthLoopback, TheConsentDeadlineCountsFromTheWaitsStart) {
  // The listener starts 300 ms before the wait, and the client arrives 250 ms into the wait, 550
  // ms after the start. That succeeds only if the 400 ms counts from the wait's start, not from
  // the listener's.
  const OAuthWaitLimits limits{.consent_timeout = 400ms, .request_line_grace = 1s};
  auto late = oauth_loopback_start(std::nullopt);
  auto idle = oauth_loopback_start(std::nullopt);
  ASSERT_TRUE(late.has_value() && idle.has_value());
  std::this_thread::sleep_for(300ms);  // long after the start, the wait still gets its whole time

  auto answer = std::async(std::launch::async, [port = port_of(*late)] {
    std::this_thread::sleep_for(250ms);
    return exchange(port, "GET /callback?code=c HTTP/1.1\r\n\r\n");
  });
  auto result = oauth_loopback_wait_within(late->listener_id, limits);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->code, "c");
  answer.get();

  const auto began = Clock::now();
  // The idle listener has also aged since its start, yet it still gets the full 400 ms before
  // timing out.
  auto timed_out = oauth_loopback_wait_within(idle->listener_id, limits);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), "Timed out waiting for OAuth consent.");
  EXPECT_GE(Clock::now() - began, 400ms);
}

TEST(OAuthLoopback, AListenerServesOneWait) {
  const std::string not_found = "OAuth callback listener not found (already used or expired).";
  auto used = oauth_loopback_start(std::nullopt);
  ASSERT_TRUE(used.has_value());
  auto answer = std::async(std::launch::async, exchange, port_of(*used), "GET /?code=1 HTTP/1.1\r\n\r\n", true);
  // The first wait uses the listener up, so a second wait by the same id finds it gone.
  ASSERT_TRUE(oauth_loopback_wait_within(used->listener_id, kQuick).has_value());
  answer.get();
  EXPECT_EQ(oauth_loopback_wait_within(used->listener_id, kQuick).error(), not_found);

  // In two steps: once taken, the listener is out of the registry, and the
  // wait on the taken socket needs the registry no more.
  auto taken = oauth_loopback_start(std::nullopt);
  ASSERT_TRUE(taken.has_value());
  // take_oauth_listener removes the listener from the registry and hands over its socket. After
  // that, a second take and a wait by id both fail, while wait_for_oauth_callback works on the
  // socket directly.
  auto socket = take_oauth_listener(taken->listener_id);
  ASSERT_TRUE(socket.has_value()) << socket.error();
  EXPECT_EQ(take_oauth_listener(taken->listener_id).error(), not_found);
  EXPECT_EQ(oauth_loopback_wait_within(taken->listener_id, kQuick).error(), not_found);
  auto late = std::async(std::launch::async, exchange, port_of(*taken), "GET /?code=2 HTTP/1.1\r\n\r\n", true);
  auto taken_result = wait_for_oauth_callback(std::move(*socket), kQuick);
  ASSERT_TRUE(taken_result.has_value()) << taken_result.error();
  EXPECT_EQ(taken_result->code, "2");
  late.get();

  // A failed wait uses the listener up too.
  auto failed = oauth_loopback_start(std::nullopt);
  ASSERT_TRUE(failed.has_value());
  // A zero consent timeout fails at once, and the listener is gone afterwards all the same.
  EXPECT_FALSE(oauth_loopback_wait_within(failed->listener_id, {.consent_timeout = 0ms}).has_value());
  EXPECT_EQ(oauth_loopback_wait_within(failed->listener_id, kQuick).error(), not_found);

  auto cancelled = oauth_loopback_start(std::nullopt);
  ASSERT_TRUE(cancelled.has_value());
  oauth_loopback_cancel(cancelled->listener_id);
  oauth_loopback_cancel(cancelled->listener_id);  // unknown now: nothing happens
  EXPECT_EQ(oauth_loopback_wait_within(cancelled->listener_id, kQuick).error(), not_found);
  // Its socket is closed.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_of(*cancelled));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connect must be refused, showing the cancelled listener's socket was closed.
  EXPECT_NE(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
}

// By the time cancel runs, the wait has already taken the listener out of the registry. Cancel
// therefore finds nothing, and the wait still answers the request.
TEST(OAuthLoopback, CancellingARunningWaitChangesNothing) {
  auto start = oauth_loopback_start(std::nullopt);
  ASSERT_TRUE(start.has_value());
  auto wait = std::async(std::launch::async, [&] { return oauth_loopback_wait_within(start->listener_id, kQuick); });
  std::this_thread::sleep_for(100ms);
  oauth_loopback_cancel(start->listener_id);
  const std::string page = exchange(port_of(*start), "GET /callback?code=still HTTP/1.1\r\n\r\n");
  auto result = wait.get();
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->code, "still");
  EXPECT_THAT(page, ::testing::HasSubstr("<h1>Connected</h1>"));
}

// Throwing inside with() poisons the registry. After that, start and wait must both report the
// poisoned error, while cancel must return without ending the process. The child exits 0 only if
// all of that holds.
TEST(OAuthLoopback, APoisonedRegistryFailsStartAndWaitButNotCancel) {
  // In a child process of its own, since the poison lasts.
  EXPECT_EXIT(
      {
        auto start = oauth_loopback_start(std::nullopt);
        oauth_listener_registry().with([](auto&) { throw 1; });
        auto again = oauth_loopback_start(std::nullopt);
        auto wait = oauth_loopback_wait_within(start->listener_id, kQuick);
        oauth_loopback_cancel(start->listener_id);
        const std::string poisoned = "OAuth listener registry poisoned.";
        std::exit(start && !again && again.error() == poisoned && !wait && wait.error() == poisoned ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(OAuthLoopback, TheCommandsAnswerThroughTheDriver) {
  // call sends a command name with its params and returns the reply, whose "ok" or "error" member
  // the test reads.
  velloran::testing::DriverProcess driver;
  const Json start = driver.call("oauth_loopback_start", {{"preferredPort", nullptr}});
  ASSERT_TRUE(start.contains("ok")) << start.dump();
  const std::string id = start["ok"]["listenerId"];
  const std::string uri = start["ok"]["redirectUri"];
  const auto port = port_of({id, uri});
  // The suffix is 0 because this is the first listener the driver process has started.
  EXPECT_EQ(id, fmt::format("oauth-{}-0", port));  // the first listener of the process

  // The client waits 100 ms so that the driver's wait command is most likely already running when
  // the request arrives.
  auto answer = std::async(std::launch::async, [port] {
    std::this_thread::sleep_for(100ms);
    return exchange(port, "GET /callback?code=abc&state=xyz HTTP/1.1\r\n\r\n");
  });
  const Json reply = driver.call("oauth_loopback_wait", {{"listenerId", id}});
  EXPECT_EQ(reply["ok"], Json::parse(R"({"code":"abc","state":"xyz","error":null,"errorDescription":null})"));
  answer.get();
  // The driver's wait uses the listener up just as the direct call does.
  EXPECT_EQ(driver.call("oauth_loopback_wait", {{"listenerId", id}})["error"],
            "OAuth callback listener not found (already used or expired).");
  // Cancelling an id that is already used up still answers ok, with null.
  EXPECT_EQ(driver.call("oauth_loopback_cancel", {{"listenerId", id}})["ok"], nullptr);
}

}  // namespace
}  // namespace velloran
