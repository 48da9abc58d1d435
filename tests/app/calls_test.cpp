// Calls through the application's catalogue: each waits for the earlier
// calls that touch what it touches, and for no other, so a silent MCP server
// or a stalled keyring holds only the calls that depend on what it holds.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/catalogue.hpp"
#include "http/client.hpp"
#include "ollama/ollama_base.hpp"
#include "ollama/platform_package.hpp"
#include "support/invoke.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "util/endpoints.hpp"
#include "util/task_pool.hpp"
#include "vault/memory_store.hpp"
#include "vault/secret_store.hpp"

namespace velloran {
namespace {

using namespace std::chrono_literals;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestServer;

// Calls sent without waiting for each other, their outcomes awaited later.
class Calls {
 public:
  explicit Calls(std::shared_ptr<testing::RecordingApp> app) : app_(std::move(app)) {}

  void send(const std::string& label, const std::string& command, const Json& args) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    futures_.emplace(label, promise->get_future());
    invoke_command(testing::make_invocation(command, args.dump(), app_,
                                            [promise](Outcome o) { promise->set_value(std::move(o)); }));
  }
  // The outcome's JSON, or nothing when it has not come within `wait`.
  std::optional<Json> outcome(const std::string& label, std::chrono::milliseconds wait = 20s) {
    if (auto known = outcomes_.find(label); known != outcomes_.end()) return known->second;
    auto& f = futures_.at(label);
    if (f.wait_for(wait) != std::future_status::ready) return std::nullopt;
    const Outcome o = f.get();
    return outcomes_.emplace(label, Json{{o.ok ? "ok" : "error", Json::parse(o.json)}}).first->second;
  }
  bool answered(const std::string& label) { return outcome(label, 0ms).has_value(); }

 private:
  std::shared_ptr<testing::RecordingApp> app_;
  std::map<std::string, std::future<Outcome>> futures_;
  std::map<std::string, Json> outcomes_;
};

Json stream_args(const std::string& request_id, const std::string& url, const Json& headers = Json::object()) {
  return {{"requestId", request_id}, {"provider", "ollama"}, {"url", url}, {"headers", headers}, {"body", "{}"}};
}

// A stream server that sends one line and then nothing, until its client goes.
Reply endless(const RecordedRequest&) {
  Reply reply = Reply::chunks({"data: first\n"});
  reply.end = Reply::End::silent;
  return reply;
}

// The events of one name and request id, each as "kind" or "kind:data".
std::vector<std::string> events_of(const testing::RecordingApp& app, std::string_view name,
                                   std::string_view request_id) {
  std::vector<std::string> out;
  for (const testing::RecordedEvent& e : app.events()) {
    const Json p = e.json();
    if (e.name != name || p["requestId"] != request_id) continue;
    out.push_back(p["kind"].get<std::string>() + (p.contains("data") ? ":" + p["data"].get<std::string>() : ""));
  }
  return out;
}

bool ended_with_done(const testing::RecordingApp& app, const std::string& request_id) {
  return app.wait_for([&](const testing::RecordedEvent& e) {
    const Json p = e.json();
    return p["requestId"] == request_id && p["kind"] == "done";
  });
}

class CallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_entry_store(store_);
    testing::write_file(dir_ / "flow.json", "{}");
    testing::write_file(dir_ / "db.sqlite", "");
  }
  void TearDown() override { set_entry_store(std::make_shared<MemoryEntryStore>()); }

  std::shared_ptr<MemoryEntryStore> store_ = std::make_shared<MemoryEntryStore>();
  testing::TempDir dir_;
  std::shared_ptr<testing::RecordingApp> app_ = std::make_shared<testing::RecordingApp>();
  Calls calls_{app_};
};

TEST_F(CallsTest, ASilentMcpServerHoldsOnlyTheMcpCallsBehindIt) {
  TestServer server(&endless);
  ASSERT_TRUE(testing::invoke("set_secret", R"({"key":"mcp:quiet:TOKEN","value":"t0ken-value"})").ok);
  // A server that notes its process id and never answers.
  const std::filesystem::path pid_file = dir_ / "server.pid";
  calls_.send("connect", "mcp_connect",
              {{"serverId", "quiet"},
               {"command", "/bin/sh"},
               {"args", {"-c", R"(echo $$ > "$0.part"; mv "$0.part" "$0"; exec sleep 120)", pid_file.string()}},
               {"envKeys", {"TOKEN"}}});
  calls_.send("tool call", "mcp_call", {{"serverId", "quiet"}, {"name", "echo"}, {"argumentsJson", "{}"}});
  calls_.send("os_version", "os_version", Json::object());
  calls_.send("has_secret", "has_secret", {{"key", "mcp:quiet:TOKEN"}});
  calls_.send("set_secret", "set_secret", {{"key", "mcp:quiet:OTHER"}, {"value", "another-value"}});
  calls_.send("read file", "read_workflow_file", {{"path", (dir_ / "flow.json").string()}});
  calls_.send("sql", "sql_query",
              {{"secretKeys", Json::array()},
               {"request",
                {{"driver", "sqlite"},
                 {"statement", "SELECT 1 AS one"},
                 {"config", {{"file", (dir_ / "db.sqlite").string()}}}}}});
  calls_.send("stream", "llm_proxy_stream", stream_args("quiet-stream", server.url("/v1/chat")));
  ASSERT_TRUE(app_->wait_for([](const testing::RecordedEvent& e) { return e.json()["kind"] == "line"; }));
  calls_.send("cancel", "cancel_llm_stream", {{"requestId", "quiet-stream"}});

  for (const char* label : {"os_version", "has_secret", "set_secret", "read file", "sql", "cancel", "stream"}) {
    const auto outcome = calls_.outcome(label);
    ASSERT_TRUE(outcome) << label << " waited for the silent server";
    EXPECT_TRUE(outcome->contains("ok")) << label << ": " << *outcome;
  }
  EXPECT_EQ((*calls_.outcome("has_secret"))["ok"], true);
  EXPECT_EQ((*calls_.outcome("sql"))["ok"]["rows"], Json::parse(R"([{"one":1}])"));
  EXPECT_TRUE(ended_with_done(*app_, "quiet-stream"));
  // The MCP calls still wait: the connect for its server, the tool call for
  // the connect.
  for (int i = 0; i < 1000 && !std::filesystem::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(pid_file));
  EXPECT_FALSE(calls_.answered("connect"));
  EXPECT_FALSE(calls_.answered("tool call"));

  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  const auto connect = calls_.outcome("connect");
  ASSERT_TRUE(connect);
  EXPECT_TRUE(connect->contains("error")) << *connect;
  const auto tool_call = calls_.outcome("tool call");
  ASSERT_TRUE(tool_call);
  EXPECT_EQ((*tool_call)["error"], "MCP server is not connected. Re-run the workflow.");
}

// Runs its action when the test ends, passed or failed.
struct LetGo {
  std::function<void()> action;
  ~LetGo() { action(); }
};

// A store whose writes wait until the test lets them go, as a stalled
// keyring's do.
class StalledStore final : public EntryStore {
 public:
  std::expected<std::string, EntryError> get_password(const EntryId& id) override { return store_.get_password(id); }
  std::expected<void, EntryError> set_password(const EntryId& id, std::string_view password) override {
    writing_.set_value();
    go_on_.wait();
    return store_.set_password(id, password);
  }
  std::expected<void, EntryError> delete_password(const EntryId& id) override { return store_.delete_password(id); }

  void wait_until_writing() { writes_.wait(); }
  // Once; also when a failed test leaves it held, so that the tests after it
  // do not wait behind it.
  void go_on() {
    std::call_once(released_, [this] { release_.set_value(); });
  }
  MemoryEntryStore& inner() { return store_; }

 private:
  MemoryEntryStore store_;
  std::promise<void> writing_;
  std::future<void> writes_ = writing_.get_future();
  std::once_flag released_;
  std::promise<void> release_;
  std::shared_future<void> go_on_ = release_.get_future().share();
};

TEST_F(CallsTest, AWriteToAStalledStoreHoldsOnlyTheCallsThatNeedTheVault) {
  TestServer server(&endless);
  auto stalled = std::make_shared<StalledStore>();
  ASSERT_TRUE(stalled->inner().set_password(EntryId{"corvek-velloran", "ollama"}, "0llama-key"));
  set_entry_store(stalled);
  const LetGo let_go{[stalled] { stalled->go_on(); }};

  calls_.send("write", "set_secret", {{"key", "conn:db:password"}, {"value", "new-value"}});
  stalled->wait_until_writing();
  calls_.send("read", "has_secret", {{"key", "conn:db:password"}});
  // A stream whose start reads its key waits too, but its cancel does not.
  calls_.send("stream", "llm_proxy_stream",
              stream_args("held-stream", server.url("/v1/chat"), {{"Authorization", "Bearer {{API_KEY}}"}}));
  calls_.send("cancel", "cancel_llm_stream", {{"requestId", "held-stream"}});
  calls_.send("os_version", "os_version", Json::object());
  calls_.send("read file", "read_workflow_file", {{"path", (dir_ / "flow.json").string()}});

  for (const char* label : {"cancel", "os_version", "read file"}) {
    const auto outcome = calls_.outcome(label);
    ASSERT_TRUE(outcome) << label << " waited for the stalled store";
    EXPECT_TRUE(outcome->contains("ok")) << label << ": " << *outcome;
  }
  EXPECT_FALSE(calls_.answered("read"));
  EXPECT_FALSE(calls_.answered("stream"));

  stalled->go_on();
  const auto read = calls_.outcome("read");
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["ok"], true);  // the new value, written before it
  // The stream started after the write, found its cancel and ended.
  const auto stream = calls_.outcome("stream");
  ASSERT_TRUE(stream);
  EXPECT_EQ((*stream)["ok"], nullptr);
  EXPECT_TRUE(ended_with_done(*app_, "held-stream"));
  EXPECT_TRUE(server.requests().empty());
}

// A server that answers the MCP handshake and lists no tools, then waits for
// its input to end.
Json quick_mcp_server(const std::string& server_id) {
  return {{"serverId", server_id},
          {"command", "/bin/sh"},
          {"args", {"-c", R"(read -r l; printf '%s\n' '{"jsonrpc":"2.0","id":1,"result":{}}'; read -r l; read -r l;
printf '%s\n' '{"jsonrpc":"2.0","id":2,"result":{"tools":[]}}'; exec cat >/dev/null)"}},
          {"envKeys", Json::array()}};
}

// A call that reads nothing of the vault waits for no write to it, whatever
// its command may read with other arguments.
TEST_F(CallsTest, ACallThatReadsNoSecretWaitsForNoWriteToTheVault) {
  TestServer server([](const RecordedRequest&) { return Reply::text(200, "ok"); });
  auto stalled = std::make_shared<StalledStore>();
  set_entry_store(stalled);
  const LetGo let_go{[stalled] { stalled->go_on(); }};
  calls_.send("write", "set_secret", {{"key", "conn:conn-db:password"}, {"value", "new-value"}});
  stalled->wait_until_writing();
  calls_.send("read", "has_secret", {{"key", "conn:conn-db:password"}});

  calls_.send("mcp without secrets", "mcp_connect", quick_mcp_server("no-secrets"));
  calls_.send("sql without secrets", "sql_query",
              {{"connectionId", "conn-db"},
               {"secretKeys", {" "}},
               {"request",
                {{"driver", "sqlite"},
                 {"statement", "SELECT 1 AS one"},
                 {"config", {{"file", (dir_ / "db.sqlite").string()}}}}}});
  calls_.send("data without secrets", "data_request",
              {{"secretKeys", Json::array()}, {"request", {{"url", server.url("/data")}, {"method", "GET"}}}});
  calls_.send("stream without a key", "llm_proxy_stream", stream_args("keyless", server.url("/api/chat")));
  calls_.send("bedrock without a region", "list_bedrock_models", {{"region", "not a region"}});

  for (const char* label :
       {"mcp without secrets", "sql without secrets", "data without secrets", "stream without a key"}) {
    const auto outcome = calls_.outcome(label);
    ASSERT_TRUE(outcome) << label << " waited for the stalled write";
    EXPECT_TRUE(outcome->contains("ok")) << label << ": " << *outcome;
  }
  const auto bedrock = calls_.outcome("bedrock without a region");
  ASSERT_TRUE(bedrock) << "the Bedrock list waited for the stalled write";
  EXPECT_EQ((*bedrock)["error"], "'not a region' is not an AWS region.");
  EXPECT_FALSE(calls_.answered("read"));

  stalled->go_on();
  const auto read = calls_.outcome("read");
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["ok"], true);
  EXPECT_TRUE(testing::invoke("mcp_disconnect", R"({"serverId":"no-secrets"})").ok);
}

// Every step of a command that reads shared state happens in its ordered
// start: a task sees the writes sent before it and none sent after it,
// however late it runs.
TEST_F(CallsTest, ATaskReadsWhatItSharesBeforeTheCallsBehindItWrite) {
  TestServer server([](const RecordedRequest& r) {
    if (r.target == "/v1/models") return Reply::text(200, R"({"data":[{"id":"m"}]})", "application/json");
    return Reply::text(200, R"({"answers":[]})", "application/json");
  });
  override_endpoint("openai", server.url(""));
  override_endpoint("decisions", server.url(""));
  struct Case {
    std::string name;
    std::function<Json(const std::string&)> write;  // stores a key
    std::string command;
    Json args;
  };
  auto provider_key = [](const std::string& key) {
    return Json{{"command", "set_provider_key"}, {"args", {{"provider", "openai"}, {"key", key}}}};
  };
  auto secret = [](const std::string& name) {
    return [name](const std::string& key) {
      return Json{{"command", "set_secret"}, {"args", {{"key", name}, {"value", key}}}};
    };
  };
  const std::vector<Case> cases = {
      {"stream",
       provider_key,
       "llm_proxy_stream",
       {{"requestId", "ordered"},
        {"provider", "openai"},
        {"url", server.url("/v1/chat")},
        {"headers", {{"Authorization", "Bearer {{API_KEY}}"}}},
        {"body", "{}"}}},
      {"model list", provider_key, "list_provider_models", {{"provider", "openai"}}},
      {"data request",
       secret("conn:conn-api:token"),
       "data_request",
       {{"connectionId", "conn-api"},
        {"secretKeys", {"token"}},
        {"auth", {{"mode", "bearer"}, {"secretKey", "token"}}},
        {"request", {{"url", server.url("/data")}, {"method", "GET"}}}}},
      {"decision",
       [](const std::string& key) {
         return Json{{"command", "set_provider_key"}, {"args", {{"provider", "trellune"}, {"key", key}}}};
       },
       "decision_evaluate",
       {{"body", R"({"model":"m","state":{},"questions":[]})"}}},
  };
  constexpr int kRounds = 20;
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      const std::string before = fmt::format("key-before-{}-{:02}", c.name.size(), round);
      const std::string after = fmt::format("key-after-{}-{:02}", c.name.size(), round);
      const Json w1 = c.write(before);
      const Json w2 = c.write(after);
      const std::string label = fmt::format("{} {}", c.name, round);
      calls_.send(label + " before", w1["command"], w1["args"]);
      calls_.send(label, c.command, c.args);
      calls_.send(label + " after", w2["command"], w2["args"]);
      const auto outcome = calls_.outcome(label);
      ASSERT_TRUE(outcome) << label;
      ASSERT_TRUE(outcome->contains("ok")) << label << ": " << *outcome;
      ASSERT_TRUE(calls_.outcome(label + " after"));
      const auto requests = server.requests();
      ASSERT_FALSE(requests.empty()) << label;
      EXPECT_EQ(requests.back().header("Authorization"), "Bearer " + before) << label;
    }
  }
  override_endpoint("openai", "https://api.openai.com");
  override_endpoint("decisions", "https://api.trellune.com");

  // A stream sent before its key was stored does not find the key stored
  // after it.
  calls_.send("keyless stream", "llm_proxy_stream",
              {{"requestId", "early"},
               {"provider", "anthropic"},
               {"url", server.url("/v1/messages")},
               {"headers", {{"x-api-key", "{{API_KEY}}"}}},
               {"body", "{}"}});
  calls_.send("key after", "set_provider_key", {{"provider", "anthropic"}, {"key", "key-stored-late"}});
  const auto early = calls_.outcome("keyless stream");
  ASSERT_TRUE(early);
  EXPECT_EQ((*early)["error"], "No API key configured for anthropic. Add one in Settings.");
}

// A cancel sent after a wait has no effect on it: the wait took its listener
// in its start.
TEST_F(CallsTest, ACancelBehindAWaitFindsItsListenerTaken) {
  for (int round = 0; round < 20; ++round) {
    const testing::Result start = testing::invoke("oauth_loopback_start", "{}");
    ASSERT_TRUE(start.ok);
    const std::string id = start.value["listenerId"];
    const std::string label = fmt::format("wait {}", round);
    calls_.send(label, "oauth_loopback_wait", {{"listenerId", id}});
    calls_.send(label + " cancel", "oauth_loopback_cancel", {{"listenerId", id}});
    ASSERT_TRUE(calls_.outcome(label + " cancel"));
    if (calls_.answered(label)) {
      FAIL() << label << " ended before its callback: " << *calls_.outcome(label);
    }
    const std::string code = fmt::format("code-{}", round);
    auto page = http::send(http::Request("GET", start.value["redirectUri"].get<std::string>() + "?code=" + code));
    ASSERT_TRUE(page) << label;
    const auto outcome = calls_.outcome(label);
    ASSERT_TRUE(outcome) << label;
    EXPECT_EQ((*outcome)["ok"]["code"], code) << *outcome;
  }
}

// A store that does nothing until the test lets it, as a stopped keyring.
class StoppedStore final : public EntryStore {
 public:
  std::expected<std::string, EntryError> get_password(const EntryId& id) override {
    hold();
    return store_.get_password(id);
  }
  std::expected<void, EntryError> set_password(const EntryId& id, std::string_view password) override {
    hold();
    return store_.set_password(id, password);
  }
  std::expected<void, EntryError> delete_password(const EntryId& id) override {
    hold();
    return store_.delete_password(id);
  }

  int waiting() const { return waiting_; }
  void go_on() {
    std::call_once(released_, [this] { release_.set_value(); });
  }

 private:
  void hold() {
    ++waiting_;
    go_on_.wait();
    --waiting_;
  }
  MemoryEntryStore store_;
  std::atomic<int> waiting_ = 0;
  std::once_flag released_;
  std::promise<void> release_;
  std::shared_future<void> go_on_ = release_.get_future().share();
};

// Readers of a stopped store wait as data in the call order: only a few of
// them take a thread to wait on the store, and every one answers once it
// returns.
TEST_F(CallsTest, ReadersOfAStoppedStoreHoldFewThreads) {
  auto stopped = std::make_shared<StoppedStore>();
  set_entry_store(stopped);
  const LetGo let_go{[stopped] { stopped->go_on(); }};
  constexpr int kReaders = 2000;
  const std::size_t threads_before = TaskPool::shared().threads();
  for (int i = 0; i < kReaders; ++i) calls_.send(fmt::format("read {}", i), "has_secret", {{"key", "mcp:absent:KEY"}});
  calls_.send("os_version", "os_version", Json::object());
  ASSERT_TRUE(calls_.outcome("os_version")) << "an unrelated call waited for the store";
  for (int i = 0; i < 10000 && stopped->waiting() == 0; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(stopped->waiting(), 64);
  EXPECT_LE(TaskPool::shared().threads(), threads_before + 64);

  stopped->go_on();
  for (int i = 0; i < kReaders; ++i) {
    const auto outcome = calls_.outcome(fmt::format("read {}", i), 60s);
    ASSERT_TRUE(outcome) << i;
    ASSERT_EQ(*outcome, Json({{"ok", false}})) << i;
  }
}

// A call rejected on its arguments takes no arrival step, so it cannot take
// a running stream's or pull's cancel away, nor the install's claim.
TEST_F(CallsTest, ARejectedCallLeavesTheRunningOneItsCancel) {
  TestServer server([](const RecordedRequest& r) {
    if (r.target == "/api/pull") {
      Reply pull = Reply::chunks({"{\"status\":\"pulling manifest\"}\n"});
      pull.end = Reply::End::silent;
      return pull;
    }
    return endless(r);
  });
  calls_.send("stream", "llm_proxy_stream", stream_args("s", server.url("/v1/chat")));
  calls_.send("pull", "ollama_pull", {{"requestId", "p"}, {"model", "m"}, {"baseUrl", server.url("")}});
  // Both under way: each has sent its first event.
  ASSERT_TRUE(app_->wait_for([](const testing::RecordedEvent& e) { return e.json()["requestId"] == "s"; }));
  ASSERT_TRUE(app_->wait_for([](const testing::RecordedEvent& e) { return e.json()["requestId"] == "p"; }));

  Json no_url = stream_args("s", "");
  no_url.erase("url");
  calls_.send("stream without url", "llm_proxy_stream", no_url);
  calls_.send("pull without model", "ollama_pull", {{"requestId", "p"}});
  for (const auto& [label, key] : {std::pair{"stream without url", "url"}, std::pair{"pull without model", "model"}}) {
    const auto outcome = calls_.outcome(label);
    ASSERT_TRUE(outcome) << label;
    EXPECT_TRUE((*outcome)["error"].get<std::string>().starts_with(fmt::format("invalid args `{}`", key))) << *outcome;
  }

  calls_.send("cancel stream", "cancel_llm_stream", {{"requestId", "s"}});
  calls_.send("cancel pull", "ollama_cancel_pull", {{"requestId", "p"}});
  const auto stream = calls_.outcome("stream");
  ASSERT_TRUE(stream) << "the stream was not stopped";
  EXPECT_EQ((*stream)["ok"], nullptr);
  const auto pull = calls_.outcome("pull");
  ASSERT_TRUE(pull) << "the pull was not stopped";
  EXPECT_EQ((*pull)["ok"], nullptr);
  EXPECT_EQ(events_of(*app_, "llm-stream-event", "s"), (std::vector<std::string>{"line:data: first", "done"}));
  EXPECT_EQ(events_of(*app_, "ollama-event", "p"),
            (std::vector<std::string>{"progress:pulling manifest", "progress:Cancelled.", "done"}));

  // An install rejected on its arguments leaves the claim to the call behind
  // it, which goes on to its download (from an address that answers nothing).
  struct Addresses {
    Addresses() {
      for (std::string_view name : {kOllamaDownloadEndpoint, kOllamaChecksumsEndpoint, kOllamaEndpointName})
        override_endpoint(std::string(name), "http://127.0.0.1:1");
    }
    ~Addresses() {
      override_endpoint(std::string(kOllamaDownloadEndpoint), std::string(kOllamaArchiveAddress));
      override_endpoint(std::string(kOllamaChecksumsEndpoint), std::string(kOllamaChecksumsAddress));
      override_endpoint(std::string(kOllamaEndpointName), std::string(kDefaultOllamaBase));
    }
  } addresses;
  app_->data = dir_ / "data";
  calls_.send("install without id", "ollama_install", Json::object());
  calls_.send("install", "ollama_install", {{"requestId", "i"}});
  const auto rejected = calls_.outcome("install without id");
  ASSERT_TRUE(rejected);
  EXPECT_TRUE((*rejected)["error"].get<std::string>().starts_with("invalid args `requestId`")) << *rejected;
  const auto install = calls_.outcome("install", 60s);
  ASSERT_TRUE(install);
  EXPECT_TRUE((*install)["error"].get<std::string>().starts_with("Failed to download")) << *install;
}

}  // namespace
}  // namespace velloran
