// Calls through the application's catalogue: each waits for the earlier
// calls that touch what it touches, and for no other, so a silent MCP server
// or a stalled keyring holds only the calls that depend on what it holds.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/catalogue.hpp"
#include "ollama/ollama_base.hpp"
#include "ollama/platform_package.hpp"
#include "support/invoke.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "util/endpoints.hpp"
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
  void go_on() { release_.set_value(); }
  MemoryEntryStore& inner() { return store_; }

 private:
  MemoryEntryStore store_;
  std::promise<void> writing_;
  std::future<void> writes_ = writing_.get_future();
  std::promise<void> release_;
  std::shared_future<void> go_on_ = release_.get_future().share();
};

TEST_F(CallsTest, AWriteToAStalledStoreHoldsOnlyTheCallsThatNeedTheVault) {
  TestServer server(&endless);
  auto stalled = std::make_shared<StalledStore>();
  ASSERT_TRUE(stalled->inner().set_password(EntryId{"corvek-velloran", "ollama"}, "0llama-key"));
  set_entry_store(stalled);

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
