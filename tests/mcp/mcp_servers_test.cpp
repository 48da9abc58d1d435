// The MCP client against real servers from npm, installed into the build by
// the test setup (VELLORAN_MCP_NPM names the folder).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mcp/mcp_commands.hpp"
#include "mcp/mcp_test_support.hpp"
#include "support/driver_process.hpp"
#include "support/temp_dir.hpp"
#include "vault/secret_store.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using testing::McpTest;

// Folder named by VELLORAN_MCP_NPM, or an empty path when it is unset, which makes every path
// built from it relative.
fs::path npm_dir() {
  const char* dir = std::getenv("VELLORAN_MCP_NPM");
  return dir ? fs::path(dir) : fs::path();
}

std::string everything_script() {
  return (npm_dir() / "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js").string();
}

std::string sdk_dir() { return (npm_dir() / "node_modules" / "@modelcontextprotocol" / "sdk").string(); }

// Fixture files are looked up under VELLORAN_TEST_DATA, falling back to the relative folder tests.
std::string fixture(const std::string& name) {
  const char* data = std::getenv("VELLORAN_TEST_DATA");
  return (fs::path(data ? data : "tests") / "mcp" / "fixtures" / name).string();
}

Json parsed(const std::string& text) {
  auto p = parse_json(text);
  EXPECT_TRUE(p) << text;
  return p ? p->value : Json();
}

// Names of the tools in a tools/list result, in listed order.
std::vector<std::string> tool_names(const Json& list) {
  std::vector<std::string> names;
  for (const auto& tool : list["tools"]) names.push_back(tool["name"].get<std::string>());
  return names;
}

// The text of a tools/call result's first content item.
std::string first_text(const std::string& result) { return parsed(result)["content"][0]["text"].get<std::string>(); }

class McpServers : public McpTest {
 protected:
  // Each test fails early with a hint when the servers have not been installed.
  void SetUp() override {
    McpTest::SetUp();
    ASSERT_TRUE(fs::exists(everything_script())) << "run through ctest: the servers are installed by its setup";
  }
  // Both ids used here are disconnected even after a failed assertion, so no server outlives its
  // test, and disconnecting an id that is not connected raises no error.
  void TearDown() override {
    mcp_disconnect("everything");
    mcp_disconnect("files");
    McpTest::TearDown();
  }
  // Scratch directory handed to the filesystem server as its root.
  testing::TempDir root_;
};

// The preset value of DEMO_TOKEN reaches the server's environment, and tools are called with
// arguments holding non-ASCII text.
TEST_F(McpServers, EverythingServerListsAndCallsToolsWithSecretsInItsEnvironment) {
  constexpr const char* kFake = "fake-everything-secret-7";
  ASSERT_TRUE(write_secret("mcp:preset:everything:DEMO_TOKEN", kFake));
  const auto before = testing::child_pids();
  auto tools = mcp_connect("everything", "node", {everything_script(), "stdio"}, {"DEMO_TOKEN"}, "everything");
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_THAT(tool_names(parsed(tools->text)), Contains("echo"));
  EXPECT_THAT(tool_names(parsed(tools->text)), Contains("get-sum"));
  EXPECT_TRUE(testing::environment_value(testing::new_child(before), "DEMO_TOKEN") == kFake);

  auto echo = mcp_call("everything", "echo", R"({"message":"héllo ✓"})");
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(first_text(echo->text), "Echo: héllo ✓");
  auto sum = mcp_call("everything", "get-sum", R"({"a":2,"b":3})");
  ASSERT_TRUE(sum) << sum.error();
  EXPECT_EQ(first_text(sum->text), "The sum of 2 and 3 is 5.");

  // A tool that fails is a result that says so, not a failed call.
  auto bad = mcp_call("everything", "get-sum", R"({"a":"two"})");
  ASSERT_TRUE(bad) << bad.error();
  EXPECT_EQ(parsed(bad->text)["isError"], true);
}

// The server is started through npx with --prefix at the installed packages. Connecting again
// under "files" ends the first server and waits for it before the new one answers.
TEST_F(McpServers, FilesystemServerThroughNpxReadsFilesAndRestartsUnderTheSameId) {
  testing::write_file(root_ / "notes.txt", "first line\nsecond line\n");
  const std::vector<std::string> args = {"--prefix", npm_dir().string(), "mcp-server-filesystem",
                                         root_.path().string()};
  const auto before = testing::child_pids();
  auto tools = mcp_connect("files", "npx", args, {}, std::nullopt);
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_THAT(tool_names(parsed(tools->text)), Contains("read_text_file"));
  const pid_t first = testing::new_child(before);

  const Json read_args = {{"path", (root_ / "notes.txt").string()}};
  auto read = mcp_call("files", "read_text_file", write_json(read_args));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(first_text(read->text), "first line\nsecond line\n");

  const Json missing_args = {{"path", (root_ / "missing.txt").string()}};
  auto missing = mcp_call("files", "read_text_file", write_json(missing_args));
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(parsed(missing->text)["isError"], true);

  ASSERT_TRUE(mcp_connect("files", "npx", args, {}, std::nullopt));
  // A zero wait means the earlier server must already be gone when the reconnect returns.
  EXPECT_TRUE(testing::wait_ended({first}, std::chrono::seconds(0))) << "the earlier server is ended and waited for";
  EXPECT_TRUE(mcp_call("files", "read_text_file", write_json(read_args)));
}

// npx runs npm, which runs a shell, which runs node: the server is the
// grandchild of the child we start. server-everything with its update timer
// running does not end when its input closes.
TEST_F(McpServers, AServerThroughNpxEndsWithItsWholeTreeOnReconnectAndDisconnect) {
  const std::vector<std::string> args = {"--prefix", npm_dir().string(), "mcp-server-everything"};
  // Connects, turns on the server's update timer so closed input alone will not end it, and
  // returns the whole process tree under the new child.
  const auto start = [&] {
    const auto before = testing::child_pids();
    auto tools = mcp_connect("everything", "npx", args, {}, std::nullopt);
    EXPECT_TRUE(tools) << tools.error();
    auto timer = mcp_call("everything", "toggle-subscriber-updates", "{}");
    EXPECT_TRUE(timer) << timer.error();
    return testing::process_tree(testing::new_child(before));
  };
  const auto first = start();
  ASSERT_GE(first.size(), 3u) << "npm, a shell and node";
  const auto second = start();  // the same id again
  EXPECT_TRUE(testing::wait_ended(first)) << "a process of the earlier server runs on";
  // The reconnect ended only the earlier tree: every process of the new one is still alive.
  for (const pid_t pid : second) EXPECT_TRUE(testing::process_state(pid)) << "the new server runs";
  mcp_disconnect("everything");
  EXPECT_TRUE(testing::wait_ended(second)) << "a process of the server runs on";
}

// A server on the official SDK that pings the client from a tool: its own
// request ids, counted from 0, meet ours (3, 4, 5 for the first calls).
TEST_F(McpServers, AnSdkServersOwnRequestsAreAnsweredWhileItsToolsRun) {
  // The fixture takes the SDK folder as its argument.
  auto tools = mcp_connect("pinging", "node", {fixture("pinging_server.mjs"), sdk_dir()}, {}, std::nullopt);
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_THAT(tool_names(parsed(tools->text)), Contains("ping-client"));
  struct Call {
    std::string tool, arguments, text;
  };
  // The server's own ping ids count from 0 across calls, so while our call 3 waits its fourth ping
  // also has id 3 and must be answered, not taken for the result. list-roots asks for something
  // the client does not serve, and the Method not found it gets back becomes the tool's text.
  const Call calls[] = {
      {"ping-client", R"({"times":4})", "pinged 4 times"},  // its ids 0 to 3, while our id 3 waits
      {"ping-client", R"({"times":1})", "pinged 1 times"},  // its 4, our 4
      {"ping-client", R"({"times":1})", "pinged 1 times"},  // its 5, our 5
      {"list-roots", "{}", "-32601 MCP error -32601: Method not found"},
  };
  for (const Call& c : calls) {
    auto reply = mcp_call("pinging", c.tool, c.arguments);
    ASSERT_TRUE(reply) << reply.error();
    const Json result = parsed(reply->text);
    // The reply must be the tool's own result object, not an answer to one of the server's
    // requests.
    ASSERT_TRUE(result.is_object() && result.contains("content")) << "not the tool's result: " << reply->text;
    EXPECT_EQ(first_text(reply->text), c.text);
  }
  mcp_disconnect("pinging");
}

// The commands as the page reaches them, through the dispatcher.
TEST(McpDriver, CommandsAnswerThroughTheDispatcher) {
  ASSERT_TRUE(fs::exists(everything_script()));
  // The dispatcher runs in a separate process started with --store=memory.
  testing::DriverProcess driver({"--store=memory"});
  // A command that succeeds without a value answers with ok set to null.
  EXPECT_EQ(driver.call("set_secret", {{"key", "mcp:srv:auth"}, {"value", "fake-bearer-1"}})["ok"], nullptr);
  // With no presetId the bearer comes from the value stored as mcp:srv:auth.
  EXPECT_TRUE(driver.call("get_mcp_bearer", {{"serverId", "srv"}, {"authKey", "auth"}})["ok"] == "fake-bearer-1");
  EXPECT_EQ(driver.call("get_mcp_bearer", {{"serverId", "srv"}, {"authKey", "none"}, {"presetId", nullptr}})["ok"],
            nullptr);

  // mcp_connect takes camelCase keys, and envKeys is required even when empty, as the last call
  // shows.
  const Json connect = {
      {"serverId", "srv"}, {"command", "node"}, {"args", {everything_script()}}, {"envKeys", Json::array()}};
  const Json listed = driver.call("mcp_connect", connect);
  ASSERT_TRUE(listed.contains("ok") && listed["ok"].is_string()) << write_json(listed);
  EXPECT_THAT(tool_names(parsed(listed["ok"].get<std::string>())), Contains("echo"));

  const Json echo = driver.call("mcp_call",
                                {{"serverId", "srv"}, {"name", "echo"}, {"argumentsJson", R"({"message":"x"})"}});
  ASSERT_TRUE(echo["ok"].is_string()) << write_json(echo);
  EXPECT_EQ(first_text(echo["ok"].get<std::string>()), "Echo: x");

  // After mcp_disconnect the id is forgotten, so mcp_call on it reports not connected as its
  // error.
  EXPECT_EQ(driver.call("mcp_disconnect", {{"serverId", "srv"}})["ok"], nullptr);
  EXPECT_EQ(driver.call("mcp_call", {{"serverId", "srv"}, {"name", "echo"}, {"argumentsJson", "{}"}})["error"],
            "MCP server is not connected. Re-run the workflow.");
  // A missing required key is rejected by the dispatcher before the command runs, with a message
  // naming the command and the key.
  EXPECT_EQ(driver.call("mcp_connect", {{"serverId", "srv"}, {"command", "node"}, {"args", Json::array()}})["error"],
            "invalid args `envKeys` for command `mcp_connect`: command mcp_connect missing required key envKeys");
}

}  // namespace
}  // namespace velloran
