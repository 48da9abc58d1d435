// The window keeps answering while a command waits on a silent peer or a
// slow store, and the page's calls still take effect in the order they
// arrive.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "shell/shell_fixture.hpp"
#include "support/test_server.hpp"
#include "vault/memory_store.hpp"
#include "vault/secret_store.hpp"

namespace velloran::testing {
namespace {

using namespace std::chrono_literals;

// The slowest of 20 shell operations and the time of two turns of the page's
// event loop, in milliseconds, measured by the page now. (Animation frames
// would measure the compositor, which WebKit throttles for a window it takes
// for hidden, as a window on a busy virtual display may be.)
constexpr std::string_view kRoundTrips = R"(
    const I = window.__VELLORAN_INTERNALS__;
    let slowest = 0;
    for (let i = 0; i < 20; i++) {
      const t0 = performance.now();
      await I.invoke('plugin:app|version');
      slowest = Math.max(slowest, performance.now() - t0);
    }
    const t1 = performance.now();
    await new Promise((r) => setTimeout(() => setTimeout(r, 0), 0));
    return { slowest, frames: performance.now() - t1, settled: window.__pending.settled };
)";

// Starts `call` (a promise expression) in the page without awaiting it.
void start_in_page(ShellFixture& f, const std::string& call) {
  f.js(fmt::format(R"(
    window.__pending = {{ settled: false }};
    window.__pending.outcome = {}
      .then((v) => ({{ ok: v }}), (e) => ({{ error: e }}))
      .finally(() => {{ window.__pending.settled = true; }});
    return null;)",
                   call));
}

// Bounds for a loaded machine: a frame is 16 ms, the silent peer's wait a
// minute.
void expect_answering(const Json& meanwhile) {
  EXPECT_EQ(meanwhile["settled"], false) << "the slow call ended before the round trips were done";
  EXPECT_LT(meanwhile["slowest"].get<double>(), 1000) << meanwhile;
  EXPECT_LT(meanwhile["frames"].get<double>(), 1000) << meanwhile;
}

TEST(Responsive, ASilentMcpServerLeavesTheWindowAnswering) {
  ShellFixture f;
  ASSERT_TRUE(f.wait_loaded());
  // A server that never answers: it notes its process id and sleeps.
  const std::filesystem::path pid_file = f.data_dir() / "server.pid";
  start_in_page(f, fmt::format("window.__VELLORAN_INTERNALS__.invoke('mcp_connect', {{ serverId: 'silent', "
                               "command: '/bin/sh', args: ['-c', 'echo $$ > \"$0.part\"; mv \"$0.part\" \"$0\"; "
                               "exec sleep 120', {}], envKeys: [] }})",
                               write_json(Json(pid_file.string()))));
  ASSERT_TRUE(f.wait_until([&] { return std::filesystem::exists(pid_file); }));

  // The connect now waits for the server's answer, for up to a minute.
  expect_answering(f.js(std::string(kRoundTrips)));

  // Once the server ends, the connect fails and the calls after it are answered.
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  const Json outcome = f.js("return await window.__pending.outcome;");
  EXPECT_TRUE(outcome["error"].is_string()) << outcome;
  EXPECT_TRUE(f.invoke("os_version").contains("ok"));
}

// A credential store whose writes take a while, as a keyring's may.
class SlowStore final : public EntryStore {
 public:
  explicit SlowStore(std::chrono::milliseconds write_time) : write_time_(write_time) {}
  std::expected<std::string, EntryError> get_password(const EntryId& id) override { return store_.get_password(id); }
  std::expected<void, EntryError> set_password(const EntryId& id, std::string_view password) override {
    std::this_thread::sleep_for(write_time_);
    return store_.set_password(id, password);
  }
  std::expected<void, EntryError> delete_password(const EntryId& id) override { return store_.delete_password(id); }

 private:
  std::chrono::milliseconds write_time_;
  MemoryEntryStore store_;
};

TEST(Responsive, CallsTakeEffectInTheOrderTheyArriveWhileTheWindowAnswers) {
  set_entry_store(std::make_shared<SlowStore>(250ms));
  TestServer server([](const RecordedRequest&) { return Reply::chunks({"data: ok\n"}); });
  ShellFixture f;
  ASSERT_TRUE(f.wait_loaded());
  // None awaited before the next is sent: a secret written, then asked for;
  // a provider key written, then used by a stream (a task command).
  start_in_page(f, fmt::format(R"((() => {{
    const I = window.__VELLORAN_INTERNALS__;
    const calls = [];
    for (let i = 0; i < 5; i++) {{
      calls.push(I.invoke('set_secret', {{ key: 'conn:order:' + i, value: 'value-' + i }}));
      calls.push(I.invoke('has_secret', {{ key: 'conn:order:' + i }}));
      calls.push(I.invoke('set_provider_key', {{ provider: 'openai', key: 'key-' + i }}));
      calls.push(I.invoke('llm_proxy_stream', {{ requestId: 'r' + i, provider: 'openai', url: {},
                                                headers: {{ 'x-api-key': '{{{{API_KEY}}}}' }}, body: String(i) }}));
    }}
    return Promise.all(calls);
  }})())",
                               write_json(Json(server.url("/v1/chat")))));
  // The writes take seconds in all; the window answers meanwhile.
  expect_answering(f.js(std::string(kRoundTrips)));

  const Json outcome = f.js("return await window.__pending.outcome;");
  ASSERT_TRUE(outcome.contains("ok")) << outcome;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(outcome["ok"][4 * i + 1], true) << i;  // has_secret
  ASSERT_TRUE(server.wait_for_requests(5));
  for (const RecordedRequest& r : server.requests()) {
    EXPECT_EQ(r.header("x-api-key"), "key-" + r.body) << "the stream of call " << r.body << " used another key";
  }
}

}  // namespace
}  // namespace velloran::testing
