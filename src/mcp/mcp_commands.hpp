// The MCP commands. All four run in place, one at a time among the calls
// that touch the MCP registry; mcp_call holds the registry for its whole
// request. mcp_connect reads the secrets of its server's environment first,
// in a step of its own, so that it holds the vault only while it reads them,
// not while the server starts and answers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/reply.hpp"

namespace velloran {

// The stored secrets named by a server's `env_keys`, in their order, each
// the node's own value, else the preset's; or the message for the first one
// found under neither (a vault failure counts as no value).
using McpEnvironment = std::expected<std::vector<std::pair<std::string, std::string>>, std::string>;
McpEnvironment read_mcp_environment(const std::string& server_id, const std::vector<std::string>& env_keys,
                                    const std::optional<std::string>& preset_id);
// Only a server that names some reads the vault.
inline bool names_env_keys(const std::vector<std::string>& env_keys) { return !env_keys.empty(); }

// Stops any server of this id, then starts the command with `environment`
// (from read_mcp_environment, whose failure is reported now), shakes hands,
// lists the tools and registers the server. Replies with the "tools/list"
// result as JSON text.
std::expected<JsonText, std::string> connect_mcp_server(McpEnvironment environment, const std::string& server_id,
                                                        const std::string& command,
                                                        const std::vector<std::string>& args,
                                                        const std::vector<std::string>& env_keys,
                                                        const std::optional<std::string>& preset_id);

// Both steps at once.
std::expected<JsonText, std::string> mcp_connect(const std::string& server_id, const std::string& command,
                                                 const std::vector<std::string>& args,
                                                 const std::vector<std::string>& env_keys,
                                                 const std::optional<std::string>& preset_id);

// Calls one tool; replies with the "tools/call" result as JSON text.
std::expected<JsonText, std::string> mcp_call(const std::string& server_id, const std::string& name,
                                              const std::string& arguments_json);

// Removes the server and ends its process group (SIGTERM, then SIGKILL after
// the terminate grace), waiting until the server has exited; never fails.
Unit mcp_disconnect(const std::string& server_id);

// The stored value for a remote server: the node's own, else the preset's.
std::optional<std::string> get_mcp_bearer(const std::string& server_id, const std::string& auth_key,
                                          const std::optional<std::string>& preset_id);

}  // namespace velloran
