/*
 * Chooses the program a configured MCP server command starts, preferring a uv launcher in the home
 * folder's .local/bin.
 */
#include "mcp/mcp_command.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "util/unicode.hpp"

namespace velloran {

std::string resolve_mcp_command(const std::string& command) {
  if (command.find_first_of("/\\") != std::string::npos) return command;
  if (command == "uv" || command == "uvx" || command == "uvw") {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !is_valid_utf8(home)) return command;
    // With HOME "/home/u", "uvx" checks "/home/u/.local/bin/uvx"; an unset or non-UTF-8 HOME, or a
    // failing check, leaves the name as it is.
    const std::filesystem::path candidate = std::filesystem::path(home) / ".local" / "bin" / command;
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) return candidate.string();
  }
  return command;
}

}  // namespace velloran
