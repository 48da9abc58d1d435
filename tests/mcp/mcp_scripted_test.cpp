// The MCP client against scripted servers that do what well-behaved servers
// never do.
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mcp/mcp_commands.hpp"
#include "mcp/mcp_registry.hpp"
#include "mcp/mcp_test_support.hpp"
#include "vault/secret_store.hpp"

namespace velloran {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::McpTest;
using ::testing::StartsWith;

// Parses JSON text, recording a failure and returning a default Json when parsing fails, so a loop
// over cases carries on.
Json parsed(const std::string& text) {
  auto p = parse_json(text);
  EXPECT_TRUE(p) << text;
  return p ? p->value : Json();
}

// Connects a scripted server under an id with no environment keys and no preset, and mode picks
// the behaviour the script acts out.
class McpScripted : public McpTest {
 protected:
  std::expected<JsonText, std::string> connect(const std::string& mode, const std::string& id = "node-1") {
    return mcp_connect(id, scripted_server(), scripted(mode), {}, std::nullopt);
  }
};

// The handshake is initialize with id 1, the initialized notification without an id, then
// tools/list with id 2. Each goes out as compact JSON with members sorted by name, as the scripted
// server echoes back under received.
TEST_F(McpScripted, HandshakeAndCallsGoOutAsCompactSortedLinesWithRisingIds) {
  auto tools = connect("plain");
  ASSERT_TRUE(tools) << tools.error();
  const Json list = parsed(tools->text);
  EXPECT_EQ(list["tools"], parsed(R"([{"name":"probe"}])"));
  EXPECT_EQ(list["received"], parsed(R"([
    "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"capabilities\":{},\"clientInfo\":{\"name\":\"corvek-velloran\",\"version\":\"0.1.0\"},\"protocolVersion\":\"2025-03-26\"}}",
    "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}",
    "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"tools/list\",\"params\":{}}"])"));

  struct Call {
    std::string arguments_json;
    std::string line;
  };
  // Arguments are parsed and re-written with sorted keys. Text that is not JSON becomes an empty
  // object, while arrays and numbers pass through as they are. Ids keep rising from 3 after the
  // handshake.
  const Call calls[] = {
      {R"({"b":1,"a":"x"})",
       R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":"x","b":1},"name":"probe"}})"},
      {"not json", R"({"id":4,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"probe"}})"},
      {"[1,2]", R"({"id":5,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":[1,2],"name":"probe"}})"},
      {"7", R"({"id":6,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":7,"name":"probe"}})"},
  };
  for (const auto& call : calls) {
    auto reply = mcp_call("node-1", "probe", call.arguments_json);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(parsed(reply->text)["received"].back(), call.line);
    // The reply is the result itself, written compactly with sorted members.
    EXPECT_EQ(reply->text, write_json(parsed(reply->text)));
  }
}

// In each mode the server writes lines besides its answer, and the client must pass over them and
// still return the real result.
TEST_F(McpScripted, LinesThatAreNotTheAnswerAreSkipped) {
  for (const char* mode : {"banner", "odd-ids", "crlf"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(connect(mode));
    auto reply = mcp_call("node-1", "probe", "{}");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_TRUE(parsed(reply->text).contains("received"));
  }
}

// Any error member, even null or one without a message, makes the call fail, and the message falls
// back to "unknown error". Each call is made twice to show the connection stays usable after a
// failure.
TEST_F(McpScripted, TheAnswerDecidesSuccessByTheErrorMemberAlone) {
  struct Case {
    const char* mode;
    std::optional<std::string> reply;  // else the message
    std::string message;
  };
  const Case cases[] = {
      {"error-null", std::nullopt, "MCP tools/call failed: unknown error"},
      {"error-bare", std::nullopt, "MCP tools/call failed: unknown error"},
      {"error-message", std::nullopt, "MCP tools/call failed: Unknown tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(connect(c.mode));
    for (int i = 0; i < 2; ++i) {  // a failed call leaves the server registered
      auto reply = mcp_call("node-1", "probe", "{}");
      if (c.reply) {
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ(reply->text, *c.reply);
      } else {
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), c.message);
      }
    }
  }
}

// During the call the server sends requests of its own, one reusing the id of the pending call and
// one with id p-1. The client answers the first with Method not found under that id and the second
// with an empty result. Neither is taken as the answer to the call.
TEST_F(McpScripted, TheServersOwnRequestsAreRepliedToAndNeverTakenForTheAnswer) {
  ASSERT_TRUE(connect("own-request"));
  for (int id : {3, 4}) {
    auto reply = mcp_call("node-1", "probe", "{}");
    ASSERT_TRUE(reply) << reply.error();
    const Json received = parsed(reply->text)["received"];
    ASSERT_GE(received.size(), 2u);
    // Each reply carries its request's id; the notification gets none.
    EXPECT_EQ(received[received.size() - 2],
              fmt::format(R"({{"error":{{"code":-32601,"message":"Method not found"}},"id":{},"jsonrpc":"2.0"}})", id));
    EXPECT_EQ(received.back(), R"({"id":"p-1","jsonrpc":"2.0","result":{}})");
  }
}

// When the server exits or writes invalid UTF-8, its output channel closes and the call fails with
// the in-time message long before any wait runs out.
TEST_F(McpScripted, AServerWhoseOutputEndsFailsTheRequestAtOnce) {
  for (const char* mode : {"exit", "bad-utf8"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(connect(mode));
    const auto start = std::chrono::steady_clock::now();
    auto reply = mcp_call("node-1", "probe", "{}");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "MCP server did not answer 'tools/call' in time.");
  }
  // The exited server stays registered, but is reaped at once, not left a
  // zombie until a disconnect; writing to it now fails.
  const auto before = testing::child_pids();
  ASSERT_TRUE(connect("exit", "gone"));
  const pid_t server = testing::new_child(before);
  ASSERT_FALSE(mcp_call("gone", "probe", "{}"));
  EXPECT_TRUE(testing::wait_gone(server));
  auto again = mcp_call("gone", "probe", "{}");
  ASSERT_FALSE(again);
  // The second call finds the pipe to the exited server closed, and the system's error text is
  // passed through.
  EXPECT_EQ(again.error(), "Could not write to the MCP server: Broken pipe (os error 32)");
}

// The first two waits are the wait for one line and the limit for a whole request. The connect
// runs with the defaults and the call with 300 ms and 1500 ms. A silent server fails after about
// 300 ms, while a chatty one that keeps writing other lines runs into the 1500 ms limit.
TEST_F(McpScripted, ASilentServerTimesOutAfterTheLineWaitAndAChattyOneAfterTheRequestLimit) {
  struct Case {
    const char* mode;
    std::chrono::milliseconds at_least, below;
  };
  for (const Case& c : {Case{"silent", 300ms, 1400ms}, Case{"chatty", 1500ms, 4s}}) {
    SCOPED_TRACE(c.mode);
    set_mcp_waits_for_testing(std::nullopt);
    ASSERT_TRUE(connect(c.mode));
    set_mcp_waits_for_testing(McpWaits{300ms, 1500ms});
    const auto start = std::chrono::steady_clock::now();
    auto reply = mcp_call("node-1", "probe", "{}");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "MCP server did not answer 'tools/call' in time.");
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
}

TEST_F(McpScripted, AFailedConnectLeavesTheIdUnregisteredAndItsServerRunningUntilItExits) {
  set_mcp_waits_for_testing(McpWaits{kMcpLineWait, kMcpRequestLimit, kMcpExitGrace, 1s});
  ASSERT_TRUE(connect("plain"));
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string message;
  };
  // Failures at initialize, at tools/list, at spawn, and with a command of only white space each
  // give their own message.
  const Case cases[] = {
      {scripted_server(), scripted("fail-init"), "MCP initialize failed: init refused"},
      {scripted_server(), scripted("exit-on-list"), "MCP server did not answer 'tools/list' in time."},
      {"no-such-mcp-server",
       {},
       "Could not start MCP server 'no-such-mcp-server': No such file or directory (os error 2)"},
      {" \t\u3000", {}, "No MCP command configured."},
  };
  // Every case reuses node-1, which was connected first, so each failed connect must also have
  // stopped the earlier server and left the id unregistered.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto before = testing::child_pids();
    auto reply = mcp_connect("node-1", c.command, c.args, {}, std::nullopt);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.message);
    // The earlier server of the id was stopped first, and the id stays free.
    auto call = mcp_call("node-1", "probe", "{}");
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error(), "MCP server is not connected. Re-run the workflow.");
    // The new server was not killed: it ends once its input closes, and is
    // reaped then, leaving no zombie.
    for (const pid_t pid : testing::child_pids()) {
      if (std::find(before.begin(), before.end(), pid) == before.end()) {
        EXPECT_TRUE(testing::wait_gone(pid));
      }
    }
  }
}

// The deaf server never answers initialize and ignores both its closed input and SIGTERM. The
// connect returns after the 300 ms line wait, not after the 3 s grace, with the server still
// alive, and it is ended later in the background.
TEST_F(McpScripted, AFailedConnectEndsAServerThatIgnoresItsClosedInputAfterAGrace) {
  set_mcp_waits_for_testing(McpWaits{300ms, 1500ms, 3s, 1s});
  const auto before = testing::child_pids();
  const auto start = std::chrono::steady_clock::now();
  auto reply = connect("deaf");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "MCP server did not answer 'initialize' in time.");
  EXPECT_LT(took, 3s) << "the reply waited for the grace";
  const pid_t server = testing::new_child(before);
  EXPECT_TRUE(testing::process_state(server)) << "ended at once, with no grace";
  // SIGTERM is ignored: SIGKILL ends it, and it is reaped.
  EXPECT_TRUE(testing::wait_gone(server, 20s));
}

// Disconnect ends only that id's server, which is then gone and reaped. Its id reports not
// connected while the other id still answers.
TEST_F(McpScripted, DisconnectEndsTheServerAndForgetsIt) {
  set_mcp_waits_for_testing(McpWaits{kMcpLineWait, kMcpRequestLimit, kMcpExitGrace, 1s});
  const auto before = testing::child_pids();
  ASSERT_TRUE(connect("plain"));
  const pid_t server = testing::new_child(before);
  const auto with_first = testing::child_pids();
  ASSERT_TRUE(connect("plain", "other"));
  const pid_t other = testing::new_child(with_first);
  mcp_disconnect("node-1");
  // Ended and waited for; reaped once its group has had its SIGKILL.
  EXPECT_TRUE(testing::wait_ended({server}, 0s)) << "still running after the disconnect";
  EXPECT_TRUE(testing::wait_gone(server)) << "left a zombie";
  auto call = mcp_call("node-1", "probe", "{}");
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error(), "MCP server is not connected. Re-run the workflow.");
  EXPECT_TRUE(mcp_call("other", "probe", "{}"));
  mcp_disconnect("never-connected");  // no error

  // Reconnecting under an id stops the earlier server first.
  ASSERT_TRUE(connect("plain", "other"));
  EXPECT_TRUE(testing::wait_ended({other}, 0s));
}

// A launcher's shell between us and the server, as npx puts npm and a shell
// there: whichever way the server is let go, the whole tree ends.
TEST_F(McpScripted, AServerBehindALauncherEndsWithItsWholeTree) {
  // A 1 s exit grace keeps the deaf case short.
  set_mcp_waits_for_testing(McpWaits{2s, 10s, 1s, 1s});
  // sh -c runs its script with $0 as the server and $1 as the mode. The trailing "; exit" keeps
  // the shell from replacing itself with the server, so the shell stays as a separate parent.
  const auto through_shell = [](const std::string& mode) {
    return std::vector<std::string>{"-c", "\"$0\" \"$1\"; exit", scripted_server(), mode};
  };
  struct Case {
    std::string name;
    std::string mode;
    std::function<void()> let_go;  // after the connect
    bool connects;
  };
  // The tree is let go by a disconnect, by reconnecting the id to a plain server, or by a connect
  // that fails because the server is deaf.
  const Case cases[] = {
      {"disconnect", "stays", [] { mcp_disconnect("tree"); }, true},
      {"reconnect", "stays", [&] { ASSERT_TRUE(mcp_connect("tree", scripted_server(), {"plain"}, {}, std::nullopt)); },
       true},
      {"failed connect", "deaf", [] {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = testing::child_pids();
    auto reply = mcp_connect("tree", "/bin/sh", through_shell(c.mode), {}, std::nullopt);
    ASSERT_EQ(reply.has_value(), c.connects);
    const auto tree = testing::process_tree(testing::new_child(before));
    ASSERT_EQ(tree.size(), 2u) << "the shell and the server behind it";
    c.let_go();
    EXPECT_TRUE(testing::wait_ended(tree)) << "a process of the tree runs on";
    // Clears the id between cases; in the disconnect case this is a second, harmless disconnect.
    mcp_disconnect("tree");
  }
}

// ---- secrets -----------------------------------------------------------------

constexpr const char* kNodeValue = "fake-node-value-0001";
constexpr const char* kPresetValue = "fake-preset-value-0002";

// TOKEN, set under both the node and the preset, takes the node's value. API_KEY, set only under
// the preset, takes the preset's. Both reach the server's environment and neither appears in the
// tool list.
TEST_F(McpScripted, EnvironmentSecretsComeFromTheNodeElseThePreset) {
  ASSERT_TRUE(write_secret("mcp:preset:gh:API_KEY", kPresetValue));
  ASSERT_TRUE(write_secret("mcp:preset:gh:TOKEN", kPresetValue));
  ASSERT_TRUE(write_secret("mcp:node-1:TOKEN", kNodeValue));
  const auto before = testing::child_pids();
  auto tools = mcp_connect("node-1", scripted_server(), scripted("plain"), {"API_KEY", "TOKEN"}, "gh");
  ASSERT_TRUE(tools) << tools.error();
  const pid_t server = testing::new_child(before);
  // Compared, never printed.
  EXPECT_TRUE(testing::environment_value(server, "API_KEY") == kPresetValue);
  EXPECT_TRUE(testing::environment_value(server, "TOKEN") == kNodeValue);
  EXPECT_THAT(tools->text, ::testing::Not(HasSubstr("fake-")));
}

TEST_F(McpScripted, AMissingSecretFailsBeforeAnyServerStarts) {
  ASSERT_TRUE(write_secret("mcp:preset:gh:API_KEY", kPresetValue));
  // Makes reading mcp:node-1:OTHER fail in the vault.
  vault_->add_fault({EntryOp::get, "mcp:node-1:OTHER", platform_failure("store broke"), 0, false});
  struct Case {
    std::vector<std::string> keys;
    std::optional<std::string> preset;
    std::string missing;
  };
  const Case cases[] = {
      {{"API_KEY"}, std::nullopt, "API_KEY"},  // only under a preset that is not named
      {{"API_KEY", "OTHER"}, "gh", "OTHER"},   // a vault failure counts as no value
  };
  for (const auto& c : cases) {
    const auto before = testing::child_pids();
    auto reply = mcp_connect("node-1", scripted_server(), scripted("plain"), c.keys, c.preset);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Missing secret '" + c.missing +
                                 "' for MCP node 'node-1'. Configure it in Settings > Integrations (application "
                                 "default) or override it in the node's properties.");
    // No child process was started, so secrets are checked before any spawn.
    EXPECT_EQ(testing::child_pids(), before);
  }
}

// The bearer is looked up under mcp:<id>:<key>, then mcp:preset:<preset>:<key>. With no preset, or
// no value under either, the result is empty. Once the vault refuses access, even node-1's value
// is not returned, and no error surfaces.
TEST_F(McpScripted, BearerValuesComeFromTheNodeElseThePresetElseNull) {
  ASSERT_TRUE(write_secret("mcp:preset:p1:auth", kPresetValue));
  ASSERT_TRUE(write_secret("mcp:node-1:auth", kNodeValue));
  EXPECT_TRUE(get_mcp_bearer("node-1", "auth", "p1") == kNodeValue);
  EXPECT_TRUE(get_mcp_bearer("node-2", "auth", "p1") == kPresetValue);
  EXPECT_FALSE(get_mcp_bearer("node-2", "auth", std::nullopt).has_value());
  EXPECT_FALSE(get_mcp_bearer("node-2", "other", "p1").has_value());
  vault_->add_fault({EntryOp::get, "", no_storage_access("locked"), 0, false});
  EXPECT_FALSE(get_mcp_bearer("node-1", "auth", "p1").has_value());
}

// Last: a poisoned registry stays poisoned for the rest of the process.
TEST_F(McpScripted, APoisonedRegistryRefusesConnectAndCallButNotDisconnect) {
  // A live server is connected first so there is one to disconnect after the poisoning.
  ASSERT_TRUE(connect("plain"));
  mcp_registry().with([](McpConnections&) { throw std::runtime_error("poison"); });
  auto reply = connect("plain", "node-2");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "MCP registry poisoned.");
  auto call = mcp_call("node-1", "probe", "{}");
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error(), "MCP registry poisoned.");
  mcp_disconnect("node-1");
}

}  // namespace
}  // namespace velloran
