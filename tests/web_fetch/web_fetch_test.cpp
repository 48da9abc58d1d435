// The page reader against the scripted server on loopback. Loopback is what
// the reader refuses, so the tests resolve names of their own ("page.test",
// "other.test") to 127.0.0.1 and judge the server's port public; every other
// address is judged by the real rule.
#include "web_fetch/web_fetch.hpp"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/invoke.hpp"
#include "support/test_server.hpp"
#include "support/tls_server.hpp"
#include "util/quoted_value.hpp"

namespace velloran {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestServer;

constexpr std::uint64_t kLimit = 16'384;

// Held by the resolver's calls, which may outlive the test that made them.
struct Names {
  std::atomic<int> calls{0};
  // Answers after the first call, when set (a name that rebinds).
  std::optional<IpAddress> later_answer;
  std::vector<IpAddress> extra;  // answered beside 127.0.0.1
  std::set<std::string> more;    // names answered besides the test's own
  // Until released, a call never answers.
  bool hang = false;
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;

  void release() {
    const std::lock_guard lock(mutex);
    released = true;
    released_cv.notify_all();
  }
};

IpAddress loopback() { return IpAddress::v4(0x7F000001); }

class WebFetch : public ::testing::Test {
 protected:
  ~WebFetch() override { names_->release(); }

  PageReaderHooks hooks() {
    PageReaderHooks h;
    h.resolve = [names = names_](const std::string& name,
                                 std::uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
      const int call = ++names->calls;
      if (names->hang) {
        std::unique_lock lock(names->mutex);
        names->released_cv.wait_for(lock, 60s, [&] { return names->released; });
        return std::unexpected(std::string("released"));
      }
      if (name != "page.test" && name != "page.test." && name != "other.test" && !names->more.contains(name)) {
        return std::unexpected(std::string("Name or service not known"));
      }
      if (call > 1 && names->later_answer) return std::vector<IpAddress>{*names->later_answer};
      std::vector<IpAddress> answer{loopback()};
      answer.insert(answer.end(), names->extra.begin(), names->extra.end());
      return answer;
    };
    h.judge = [port = server_.port()](const IpAddress& a, std::uint16_t p) {
      return (a == loopback() && p == port) || is_public_address(a);
    };
    return h;
  }

  std::string page(std::string_view path = "/", std::string_view name = "page.test") const {
    return "http://" + std::string(name) + ":" + std::to_string(server_.port()) + std::string(path);
  }

  std::expected<WebFetchResult, std::string> fetch(const std::string& url, std::uint64_t limit = kLimit) {
    return fetch_web_page(url, limit, hooks());
  }

  void serve(testing::Handler handler) { server_.set_handler(std::move(handler)); }

  TestServer server_;
  std::shared_ptr<Names> names_ = std::make_shared<Names>();
};

// ---- a page ------------------------------------------------------------------

TEST_F(WebFetch, ReadsAPageWithOnlyItsOwnHeaders) {
  serve([](const RecordedRequest&) { return Reply::text(200, "<h1>caf\xC3\xA9</h1>", "text/html; charset=utf-8"); });
  auto r = fetch("  HTTP://PAGE.test:" + std::to_string(server_.port()) + "  ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->final_url, page("/"));
  EXPECT_EQ(r->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(r->body, "<h1>caf\xC3\xA9</h1>");
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(write_json(to_reply(*r)),
            R"({"status":200,"finalUrl":")" + page("/") +
                R"(","contentType":"text/html; charset=utf-8","body":"<h1>café</h1>","truncated":false})");

  ASSERT_EQ(server_.requests().size(), 1U);
  const RecordedRequest sent = server_.requests()[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/");
  std::set<std::string> names;
  for (const auto& [name, value] : sent.headers) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"Host", "User-Agent", "Accept"}));
  EXPECT_EQ(sent.header("user-agent"), "CorvekVelloran/1.0 (+https://corvek.com) page-reader");
  EXPECT_EQ(sent.header("accept"),
            "text/html,application/xhtml+xml,text/plain;q=0.9,text/markdown;q=0.9,application/json;q=0.8,*/*;q=0.3");
  EXPECT_EQ(names_->calls, 1);
}

TEST_F(WebFetch, ReturnsEveryNonRedirectStatusWithItsPage) {
  for (int status : {200, 201, 204, 404, 410, 500, 503}) {
    serve([status](const RecordedRequest&) { return Reply::text(status, status == 204 ? "" : "page", "text/html"); });
    auto r = fetch(page("/s"));
    ASSERT_TRUE(r) << status << ": " << r.error();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, status == 204 ? "" : "page");
  }
}

// ---- content types -------------------------------------------------------------

TEST_F(WebFetch, ReadsTextTypesAndUntypedPagesAndRefusesOthers) {
  serve([](const RecordedRequest& q) {
    if (q.target == "/caps") return Reply::text(200, "\xC3\xA9t\xC3\xA9", "TEXT/HTML; Charset=ISO-8859-1");
    if (q.target == "/json") return Reply::text(200, "{}", "application/json");
    if (q.target == "/pdf") return Reply::text(200, "%PDF", "Application/PDF ; name=x");
    if (q.target == "/bytes") return Reply::text(200, "odd", "text/html\x01");
    Reply untyped;
    untyped.body = {"plain"};
    return untyped;
  });
  auto caps = fetch(page("/caps"));
  ASSERT_TRUE(caps) << caps.error();
  EXPECT_EQ(caps->content_type, "TEXT/HTML; Charset=ISO-8859-1");
  EXPECT_EQ(caps->body, "\xC3\xA9t\xC3\xA9");  // decoded as UTF-8 whatever the charset says
  EXPECT_TRUE(fetch(page("/json")));

  auto untyped = fetch(page("/none"));
  ASSERT_TRUE(untyped) << untyped.error();
  EXPECT_EQ(untyped->content_type, std::nullopt);
  EXPECT_EQ(untyped->body, "plain");
  auto bytes = fetch(page("/bytes"));
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(bytes->content_type, std::nullopt);

  auto pdf = fetch(page("/pdf"));
  ASSERT_FALSE(pdf);
  EXPECT_EQ(pdf.error(), page("/pdf") + " is Application/PDF, not a readable page.");
}

// ---- the byte limit ------------------------------------------------------------

TEST_F(WebFetch, KeepsAPageOfExactlyTheLimitAndCutsOneByteMore) {
  serve([](const RecordedRequest& q) {
    if (q.target == "/exact") return Reply::text(200, std::string(kLimit, 'a'));
    if (q.target == "/over") return Reply::text(200, std::string(kLimit + 1, 'b'));
    // A character of two bytes across the limit, an invalid byte before it.
    std::string cut = "x\xFFy" + std::string(kLimit - 4, 'c') + "\xC3\xA9";
    return Reply::text(200, cut);
  });
  auto exact = fetch(page("/exact"));
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_FALSE(exact->truncated);
  EXPECT_EQ(exact->body.size(), kLimit);

  auto over = fetch(page("/over"));
  ASSERT_TRUE(over) << over.error();
  EXPECT_TRUE(over->truncated);
  EXPECT_EQ(over->body, std::string(kLimit, 'b'));

  auto cut = fetch(page("/cut"));
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->body, "x\uFFFDy" + std::string(kLimit - 4, 'c'));
}

TEST_F(WebFetch, StopsReadingAtTheLimitOfAnEndlessBody) {
  serve([](const RecordedRequest&) {
    Reply r = Reply::chunks({std::string(kLimit / 2, 'a'), std::string(kLimit, 'b')});
    r.end = Reply::End::silent;  // the body never ends
    return r;
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = fetch(page("/endless"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->body.size(), kLimit);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// ---- redirects -----------------------------------------------------------------

TEST_F(WebFetch, FollowsRelativeAndAbsoluteRedirectsUpToFive) {
  const std::string other = "http://other.test:" + std::to_string(server_.port());
  serve([other](const RecordedRequest& q) {
    // /hop/N redirects N more times, alternating relative and absolute forms.
    if (q.target.starts_with("/hop/")) {
      const int left = std::stoi(q.target.substr(5));
      if (left == 0) return Reply::text(200, "arrived", "text/plain");
      const std::string next = "/hop/" + std::to_string(left - 1);
      return Reply::redirect(left % 2 ? 302 : 301, left % 2 ? next : other + next);
    }
    if (q.target == "/dir/page") return Reply::redirect(303, "../up?x=1");
    if (q.target == "/up?x=1") return Reply::text(200, "up", "text/plain");
    return Reply::text(404, "");
  });
  auto five = fetch(page("/hop/5"));
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(five->body, "arrived");
  EXPECT_EQ(five->final_url, other + "/hop/0");
  EXPECT_EQ(server_.requests().size(), 6U);
  EXPECT_EQ(names_->calls, 6);  // resolved once per hop

  auto relative = fetch(page("/dir/page"));
  ASSERT_TRUE(relative) << relative.error();
  EXPECT_EQ(relative->final_url, page("/up?x=1"));

  auto six = fetch(page("/hop/6"));
  ASSERT_FALSE(six);
  EXPECT_EQ(six.error(), "Too many redirects (more than 5) reading " + page("/hop/6") + ".");
}

TEST_F(WebFetch, JudgesEveryRedirectTargetAgain) {
  const std::string port = std::to_string(server_.port());
  serve([port](const RecordedRequest& q) {
    if (q.target == "/private") return Reply::redirect(302, "http://10.0.0.1/admin");
    if (q.target == "/loopback") return Reply::redirect(307, "http://127.0.0.1/x");
    if (q.target == "/v6") return Reply::redirect(308, "http://[::1]:" + port + "/x");
    if (q.target == "/mapped") return Reply::redirect(302, "http://[64:ff9b::7f00:1]:" + port + "/x");
    if (q.target == "/name") return Reply::redirect(302, "http://router.local/");
    if (q.target == "/ftp") return Reply::redirect(302, "ftp://files.example/x");
    if (q.target == "/nowhere") return Reply::redirect(302, "http://nowhere.test/");
    if (q.target == "/creds") return Reply::redirect(302, "http://u:p@page.test/");
    if (q.target == "/none") return Reply::text(302, "");
    if (q.target == "/304") return Reply::text(304, "");
    if (q.target == "/bad") return Reply::redirect(302, "http://[::1/");
    if (q.target == "/binary") return Reply::redirect(302, "/caf\xC3\xA9");
    return Reply::text(200, "must not be read");
  });
  const std::string me = "page.test";
  const std::pair<std::string, std::string> cases[] = {
      {"/private", "10.0.0.1 is a local or private address; only public web pages can be read."},
      {"/loopback", "127.0.0.1 is a local or private address; only public web pages can be read."},
      {"/v6", "[::1] is a local or private address; only public web pages can be read."},
      {"/mapped", "[64:ff9b::7f00:1] is a local or private address; only public web pages can be read."},
      {"/name", "router.local is a local or private address; only public web pages can be read."},
      {"/ftp", "Only http and https pages can be read, not ftp."},
      {"/nowhere", "Could not resolve nowhere.test."},
      {"/creds", "URLs with embedded credentials are not allowed."},
      {"/none", me + " redirected without a Location header."},
      {"/304", me + " redirected without a Location header."},
      {"/bad", me + " redirected to an invalid URL."},
      {"/binary", me + " redirected without a Location header."},
  };
  for (const auto& [path, message] : cases) {
    auto r = fetch(page(path));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), message) << path;
  }
  // Only the first hop of each reached the server.
  EXPECT_EQ(server_.requests().size(), std::size(cases));
}

// ---- hosts and pinning ---------------------------------------------------------

TEST_F(WebFetch, RefusesLocalHostsBeforeAnyConnectionOrLookup) {
  const std::string port = std::to_string(server_.port());
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1/", "127.0.0.1"},
      {"https://0x7f.1/", "127.0.0.1"},
      {"http://10.1.2.3/", "10.1.2.3"},
      {"http://169.254.1.1/", "169.254.1.1"},
      {"http://[::1]:" + port + "/", "[::1]"},
      {"http://[fd00::1]/", "[fd00::1]"},
      {"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]"},
      {"http://[::127.0.0.1]:" + port + "/", "[::7f00:1]"},
      {"http://[2002:7f00:1::]/", "[2002:7f00:1::]"},
      {"http://LOCALHOST:" + port + "/", "localhost"},
      {"http://x.localhost/", "x.localhost"},
      {"http://printer.local/", "printer.local"},
      {"http://svc.internal/", "svc.internal"},
  };
  for (const auto& [url, host] : cases) {
    auto r = fetch(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), host + " is a local or private address; only public web pages can be read.");
  }
  EXPECT_EQ(names_->calls, 0);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(WebFetch, RefusesANameWhenAnyOfItsAddressesIsNotPublic) {
  serve([](const RecordedRequest&) { return Reply::text(200, "x"); });
  names_->extra = {IpAddress::v4(0x0A000001)};  // 10.0.0.1 beside the judged one
  auto r = fetch(page("/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "page.test is a local or private address; only public web pages can be read.");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(WebFetch, ConnectsOnlyWhereTheJudgedAnswerPointsWhateverTheNameAnswersLater) {
  serve([](const RecordedRequest&) { return Reply::text(200, "pinned"); });
  // A name that rebinds: a second lookup would send the client elsewhere.
  names_->later_answer = IpAddress::v4(0x7F000002);
  for (const std::string& url : {page("/"), page("/", "page.test.")}) {
    names_->calls = 0;
    auto r = fetch(url);
    ASSERT_TRUE(r) << url << ": " << r.error();
    EXPECT_EQ(r->body, "pinned");
    EXPECT_EQ(names_->calls, 1) << url;
  }
  // No system lookup: the test names exist nowhere else, so the client must
  // have used the pinned answer; a second hop looks up again and is judged.
  serve([this](const RecordedRequest& q) {
    return q.target == "/again" ? Reply::redirect(302, page("/")) : Reply::text(200, "x");
  });
  names_->calls = 0;
  auto again = fetch(page("/again"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "page.test is a local or private address; only public web pages can be read.");
  EXPECT_EQ(names_->calls, 2);
}

TEST_F(WebFetch, GoesDirectlyWhateverProxyTheEnvironmentNames) {
  serve([](const RecordedRequest&) { return Reply::text(200, "direct"); });
  TestServer proxy([](const RecordedRequest&) { return Reply::text(200, "through the proxy"); });
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
  ::setenv("ALL_PROXY", proxy.url().c_str(), 1);
  auto r = fetch(page("/"));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "direct");
  EXPECT_TRUE(proxy.requests().empty());
}

// Names that libcurl's pin list reads in a way of its own (a leading "-"
// removes an entry there), and the longest names: each is pinned, so the
// client never looks it up itself (these names exist nowhere but in the
// test's resolver). Names that could be neither looked up nor pinned are
// refused before any lookup, saying why.
TEST_F(WebFetch, PinsEveryNameItReadsAndRefusesTheOthersFirst) {
  serve([](const RecordedRequest&) { return Reply::text(200, "pinned"); });
  auto label = [](char c) { return std::string(63, c) + "."; };
  const std::string longest = label('a') + label('b') + label('c') + std::string(61, 'd');
  ASSERT_EQ(longest.size(), kMaxHostNameChars);
  for (const std::string& name :
       {std::string("-page.test"), std::string("--x.test"), std::string("a_b.test"), longest, longest + "."}) {
    names_->more.insert(name);
    names_->calls = 0;
    auto r = fetch(page("/", name));
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_EQ(r->body, "pinned");
    EXPECT_EQ(names_->calls, 1) << name;
  }

  const std::string too_long = " is too long for a host name: a name has at most 253 characters.";
  const std::string odd = " is not a host name that can be looked up: only letters, digits, '-', '_' and '.' make one.";
  const std::pair<std::string, std::string> refused[] = {
      {longest + "e", too_long}, {std::string(300, 'x'), too_long}, {"+page.test", odd}, {"a*b.test", odd},
      {"a$b!c.test", odd},
  };
  for (const auto& [name, why] : refused) {
    names_->more.insert(name);
    names_->calls = 0;
    auto r = fetch(page("/", name));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), quoted_value(name) + why);
    EXPECT_EQ(names_->calls, 0) << name;
  }
  EXPECT_EQ(server_.requests().size(), 5u);
}

// The failure texts are the HTTP layer's own, not libcurl's general ones.
TEST_F(WebFetch, NamesTheCauseAsTheClientHasIt) {
  testing::SelfSignedTlsServer tls;
  PageReaderHooks h = hooks();
  h.judge = [&tls](const IpAddress& a, std::uint16_t p) { return a == loopback() && p == tls.port(); };
  auto refused = fetch_web_page("https://page.test:" + std::to_string(tls.port()) + "/", kLimit, h);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not reach page.test: SSL certificate problem: self-signed certificate");

  serve([](const RecordedRequest&) {
    Reply cut = Reply::text(200, std::string(10, 'a'));
    cut.declared_length = 100'000;
    cut.end = Reply::End::cut;
    return cut;
  });
  auto short_body = fetch(page("/cut"));
  ASSERT_FALSE(short_body);
  EXPECT_EQ(short_body.error(), "Could not read the page: transfer closed with 99990 bytes remaining to read");

  // An answer without a status line (HTTP/0.9), which the client does not take.
  serve([](const RecordedRequest&) {
    Reply bare;
    bare.raw = "<html>no status line</html>\n";
    return bare;
  });
  auto bare = fetch(page("/bare"));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "Could not reach page.test: Received HTTP/0.9 when not allowed");
}

TEST_F(WebFetch, ReportsANameThatDoesNotResolveAndAServerThatIsNotThere) {
  auto r = fetch("http://nowhere.test/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Could not resolve nowhere.test.");

  server_.stop();
  auto closed = fetch(page("/"));
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error(), ::testing::StartsWith("Could not reach page.test: "));
}

// ---- the timer -----------------------------------------------------------------

TEST_F(WebFetch, TheTimerCoversAResolverThatNeverAnswers) {
  names_->hang = true;
  PageReaderHooks h = hooks();
  h.timeout = 1s;
  const auto start = std::chrono::steady_clock::now();
  auto r = fetch_web_page(page("/"), kLimit, h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Timed out after 1 s reading " + page("/") + ".");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(WebFetch, TheTimerCoversAServerThatSendsOneByteASecond) {
  serve([](const RecordedRequest&) { return Reply::chunks(std::vector<std::string>(60, "x"), 1s); });
  PageReaderHooks h = hooks();
  h.timeout = 2s;
  const auto start = std::chrono::steady_clock::now();
  auto r = fetch_web_page(page("/slow"), kLimit, h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Timed out after 2 s reading " + page("/slow") + ".");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// ---- bad input -----------------------------------------------------------------

TEST_F(WebFetch, GivesOddAddressesTheirMessagesWithoutFetching) {
  const std::string huge_path = "http://10.0.0.1/" + std::string(4'000'000, 'a');
  auto huge = fetch(huge_path);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "10.0.0.1 is a local or private address; only public web pages can be read.");

  const std::string huge_name = std::string(100'000, 'a') + ".test";
  auto long_name = fetch("http://" + huge_name + "/");
  ASSERT_FALSE(long_name);
  // The name is quoted cut, as every value that a message quotes.
  EXPECT_EQ(long_name.error(),
            std::string(256, 'a') + "\u2026 is too long for a host name: a name has at most 253 characters.");

  const std::string dots(10'000, '.');
  auto many_dots = fetch("http://" + dots + "/");
  ASSERT_FALSE(many_dots);
  EXPECT_EQ(many_dots.error(),
            std::string(256, '.') + "\u2026 is too long for a host name: a name has at most 253 characters.");
  auto few_dots = fetch("http://.../");
  ASSERT_FALSE(few_dots);
  EXPECT_EQ(few_dots.error(), "Could not resolve ....");

  for (const std::string& bad : {std::string("http://[fe80::1%25eth0]/"), std::string("http://pa\0ge.test/", 18),
                                 std::string("http://pa\xC3ge.test/"), std::string("http://[::1")}) {
    auto r = fetch(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "'" + bad + "' is not a valid URL.");
  }
  EXPECT_TRUE(server_.requests().empty());
}

// ---- the command ---------------------------------------------------------------

TEST(WebFetchCommand, IsBoundAndRefusesLoopbackWithTheRealJudge) {
  TestServer server([](const RecordedRequest&) { return Reply::text(200, "secret"); });
  const std::string args = R"({"url":")" + server.url("/") + R"(","maxBytes":0})";
  auto r = testing::invoke("web_fetch", args);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "127.0.0.1 is a local or private address; only public web pages can be read.");
  EXPECT_TRUE(server.requests().empty());

  auto bad = testing::invoke("web_fetch", R"({"url":"http://example.com/","maxBytes":"many"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_THAT(bad.value.get<std::string>(), ::testing::StartsWith("invalid args `maxBytes` for command `web_fetch`"));
  auto missing = testing::invoke("web_fetch", "{}");
  EXPECT_EQ(missing.value, "invalid args `url` for command `web_fetch`: command web_fetch missing required key url");
}

}  // namespace
}  // namespace velloran
