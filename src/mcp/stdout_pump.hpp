// The reader thread of one MCP server: its standard output, line by line,
// into a channel.
#pragma once

#include <cstddef>

#include "mcp/line_channel.hpp"

namespace velloran {

inline constexpr std::size_t kMcpReadBufferBytes = 8192;
// A line longer than this ends the reader like a failed read: an output
// that never ends its line cannot take all the memory.
inline constexpr std::size_t kMcpMaxLineBytes = std::size_t{64} << 20;

// Reads `fd` through an 8192-byte buffer and sends every line without its
// "\n" or "\r\n" (a last line without a line ending too). Stops when the
// output ends, a read fails, a line is not valid UTF-8 or too long, or the
// receiver is gone; then closes `fd` and, by dropping it, the sender.
void pump_mcp_stdout(int fd, LineSender lines, std::size_t max_line_bytes = kMcpMaxLineBytes);

}  // namespace velloran
