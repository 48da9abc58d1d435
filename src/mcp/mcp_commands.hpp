// The MCP commands. All four run in place on the command lane, one at a
// time; mcp_call holds the registry for its whole request.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/reply.hpp"

namespace velloran {

// Stops any server of this id, starts the command with the stored secrets
// named by `env_keys` in its environment, shakes hands, lists the tools and
// registers the server. Replies with the "tools/list" result as JSON text.
std::expected<JsonText, std::string> mcp_connect(const std::string& server_id, const std::string& command,
                                                 const std::vector<std::string>& args,
                                                 const std::vector<std::string>& env_keys,
                                                 const std::optional<std::string>& preset_id);

// Calls one tool; replies with the "tools/call" result as JSON text.
std::expected<JsonText, std::string> mcp_call(const std::string& server_id, const std::string& name,
                                              const std::string& arguments_json);

// Removes, kills and waits for the server; never fails.
Unit mcp_disconnect(const std::string& server_id);

// The stored value for a remote server: the node's own, else the preset's.
std::optional<std::string> get_mcp_bearer(const std::string& server_id, const std::string& auth_key,
                                          const std::optional<std::string>& preset_id);

}  // namespace velloran
