// The process-wide registry of running MCP servers, by server id.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "mcp/mcp_connection.hpp"
#include "util/guarded.hpp"

namespace velloran {

using McpConnections = std::map<std::string, std::unique_ptr<McpConnection>, std::less<>>;
using McpRegistry = Guarded<McpConnections>;

inline constexpr std::string_view kMcpRegistryPoisoned = "MCP registry poisoned.";

McpRegistry& mcp_registry();

}  // namespace velloran
