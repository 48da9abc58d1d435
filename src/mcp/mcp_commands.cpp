/*
 * Starts, calls and stops MCP servers kept in one process-wide registry keyed by server id.
 * Connecting reads the server's secrets from the vault, starts its command as a child with piped
 * input and output, hands the output to a detached thread that feeds a line channel, and runs the
 * initialize handshake and tool listing before storing the connection. Calls and disconnects find
 * the connection under the registry's lock; each registry access goes through its with method,
 * whose false result means the registry is poisoned.
 */
#include "mcp/mcp_commands.hpp"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "mcp/mcp_command.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_registry.hpp"
#include "mcp/mcp_wire.hpp"
#include "mcp/stdout_pump.hpp"
#include "process/child_process.hpp"
#include "util/quoted_value.hpp"
#include "util/unicode.hpp"
#include "vault/secret_key_scheme.hpp"
#include "vault/secret_store.hpp"

namespace velloran {
namespace {

constexpr std::string_view kNoCommand = "No MCP command configured.";
constexpr std::string_view kNoStdin = "Could not open the MCP server's stdin.";
constexpr std::string_view kNoStdout = "Could not open the MCP server's stdout.";
constexpr std::string_view kNotConnected = "MCP server is not connected. Re-run the workflow.";

std::string missing_secret_message(std::string_view key, std::string_view server_id) {
  return fmt::format(
      "Missing secret '{}' for MCP node '{}'. Configure it in Settings > Integrations (application default) or "
      "override it in the node's properties.",
      quoted_value(key), quoted_value(server_id));
}

std::string start_failed_message(std::string_view program, std::string_view error) {
  return fmt::format("Could not start MCP server '{}': {}", quoted_value(program), error);
}

// A vault failure counts as no value.
std::optional<std::string> stored(const std::string& key) {
  auto value = read_secret(key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The node's own value under "mcp:S:K", else the preset's "mcp:preset:P:K".
std::optional<std::string> node_or_preset_secret(std::string_view server_id, std::string_view name,
                                                 const std::optional<std::string>& preset_id) {
  if (auto own = stored(SecretKeyScheme::mcp_server(server_id, name))) return own;
  if (preset_id) return stored(SecretKeyScheme::mcp_preset(*preset_id, name));
  return std::nullopt;
}

}  // namespace

// Function-local static: built on first use and shared by every command.
McpRegistry& mcp_registry() {
  static McpRegistry registry;
  return registry;
}

McpEnvironment read_mcp_environment(const std::string& server_id, const std::vector<std::string>& env_keys,
                                    const std::optional<std::string>& preset_id) {
  std::vector<std::pair<std::string, std::string>> env;
  // Stops at the first key with no value: for keys ["A","B"] with B missing, the message names B
  // and A's value is dropped.
  for (const auto& key : env_keys) {
    auto value = node_or_preset_secret(server_id, key, preset_id);
    if (!value) return std::unexpected(missing_secret_message(key, server_id));
    env.emplace_back(key, std::move(*value));
  }
  return env;
}

std::expected<JsonText, std::string> mcp_connect(const std::string& server_id, const std::string& command,
                                                 const std::vector<std::string>& args,
                                                 const std::vector<std::string>& env_keys,
                                                 const std::optional<std::string>& preset_id) {
  // The environment is read before connect_mcp_server runs, so its failure is reported only after
  // the old server of this id has been stopped.
  return connect_mcp_server(read_mcp_environment(server_id, env_keys, preset_id), server_id, command, args, env_keys,
                            preset_id);
}

std::expected<JsonText, std::string> connect_mcp_server(McpEnvironment environment, const std::string& server_id,
                                                        const std::string& command,
                                                        const std::vector<std::string>& args,
                                                        const std::vector<std::string>& /*env_keys*/,
                                                        const std::optional<std::string>& /*preset_id*/) {
  // Done before the environment and command checks, so even a failing reconnect leaves no server
  // under this id.
  mcp_disconnect(server_id);
  if (!environment) return std::unexpected(std::move(environment.error()));

  ChildOptions options;
  options.env = std::move(*environment);
  if (trim_white_space(command).empty()) return std::unexpected(std::string(kNoCommand));

  options.program = resolve_mcp_command(command);
  options.args = args;
  options.stdin_mode = Stdio::pipe;
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::null_device;
  // A server is often a launcher's tree (npx runs npm, which runs a shell,
  // which runs node): its own process group ends as one, and whatever is
  // left of it once the server has exited ends too (SIGTERM, then SIGKILL).
  options.own_process_group = true;
  options.group_grace = mcp_waits().terminate_grace;
  auto child = ChildProcess::start(options);
  // Nothing has started, so there is no child to let go.
  if (!child) return std::unexpected(start_failed_message(options.program, child.error()));

  // From here on a failure lets the server go: its pipes close, it may
  // finish on its own, and it is ended after a grace (see McpConnection).
  auto let_go = [&](std::string message) {
    let_mcp_server_go(*child);
    return std::unexpected(std::move(message));
  };
  UniqueFd input = child->take_stdin();
  if (!input) return let_go(std::string(kNoStdin));
  UniqueFd output = child->take_stdout();
  if (!output) return let_go(std::string(kNoStdout));

  auto [sender, receiver] = make_line_channel();
  try {
    // The detached thread owns the sender; the fd is released only once the thread has started, so
    // if starting throws the UniqueFd still closes it.
    std::thread(pump_mcp_stdout, output.get(), std::move(sender), kMcpMaxLineBytes).detach();
    output.release();  // the reader thread closes it
  } catch (const std::system_error& e) {
    // The server's input closes before it is let go, in the same order as the connection's
    // destructor.
    input.reset();
    return let_go(start_failed_message(options.program, e.what()));
  }
  // From here the connection owns the child: any early return drops it, and its destructor lets
  // the server go.
  auto connection = std::make_unique<McpConnection>(std::move(*child), std::move(input), std::move(receiver));

  if (auto init = mcp_request(*connection, "initialize", mcp_initialize_params()); !init) {
    return std::unexpected(init.error());
  }
  if (auto sent = mcp_notify(*connection, "notifications/initialized"); !sent) return std::unexpected(sent.error());
  auto tools = mcp_request(*connection, "tools/list", Json::object());
  if (!tools) return std::unexpected(tools.error());

  // If with reports the registry poisoned, a connection left unstored is dropped on return and its
  // server let go.
  const bool registered = mcp_registry().with([&](McpConnections& servers) {
    // A server already under this id (only possible if one was connected
    // since the disconnect above) is replaced and let go.
    servers.insert_or_assign(server_id, std::move(connection));
  });
  if (!registered) return std::unexpected(std::string(kMcpRegistryPoisoned));
  return JsonText{write_json(*tools)};
}

std::expected<JsonText, std::string> mcp_call(const std::string& server_id, const std::string& name,
                                              const std::string& arguments_json) {
  auto parsed = parse_json(arguments_json);
  // Arguments that fail to parse are sent as an empty object rather than refused.
  Json arguments = parsed ? std::move(parsed->value) : Json::object();

  // Stays the not-connected message when no server has this id.
  std::expected<JsonText, std::string> reply = std::unexpected(std::string(kNotConnected));
  const bool locked = mcp_registry().with([&](McpConnections& servers) {
    const auto found = servers.find(server_id);
    if (found == servers.end()) return;
    // Runs under the registry lock, so other MCP commands wait for this whole request, up to the
    // request limit.
    auto result = mcp_request(*found->second, "tools/call", mcp_tools_call_params(name, std::move(arguments)));
    if (result) {
      reply = JsonText{write_json(*result)};
    } else {
      reply = std::unexpected(std::move(result.error()));
    }
  });
  if (!locked) return std::unexpected(std::string(kMcpRegistryPoisoned));
  return reply;
}

Unit mcp_disconnect(const std::string& server_id) {
  // A poisoned registry is ignored: nothing happens.
  mcp_registry().with([&](McpConnections& servers) {
    // extract takes the connection out of the map; it is destroyed when the lambda returns, after
    // its server has been ended here.
    auto node = servers.extract(server_id);
    if (node.empty()) return;
    McpConnection& c = *node.mapped();
    // Closing the input first gives the server its sign to finish before its group is signalled.
    c.stdin_pipe.reset();
    end_mcp_server(c.process);
  });
  return unit;
}

std::optional<std::string> get_mcp_bearer(const std::string& server_id, const std::string& auth_key,
                                          const std::optional<std::string>& preset_id) {
  // Same lookup as the environment secrets: the node's own key first, then the preset's.
  return node_or_preset_secret(server_id, auth_key, preset_id);
}

}  // namespace velloran
