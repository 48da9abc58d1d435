// Which program a server's configured command starts.
#pragma once

#include <string>

namespace velloran {

// A command holding "/" or "\" is a path and stays as it is. "uv", "uvx" and
// "uvw" become the file of that name in ".local/bin" of the home folder
// ($HOME) when it exists, because those launchers are usually installed
// there without being on PATH. Every other name, "npx" and "npm" included, is
// looked up on PATH when started. (On Windows the launchers are uv.exe and
// friends under USERPROFILE, and npx and npm are the npx.cmd and npm.cmd
// scripts; Linux has neither the suffixes nor the ".cmd" launchers.)
std::string resolve_mcp_command(const std::string& command);

}  // namespace velloran
