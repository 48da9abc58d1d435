// Which program a server's configured command starts.
#pragma once

#include <string>

namespace velloran {

// A command holding "/" or "\" is a path and stays as it is. "uv", "uvx" and
// "uvw" become the file of that name in ".local/bin" of the home folder
// ($HOME) when it exists, because those launchers are usually installed
// there without being on PATH. Every other name, "npx" and "npm" included, is
// looked up on PATH when started, as it is: no suffix is added to a name.
std::string resolve_mcp_command(const std::string& command);

}  // namespace velloran
