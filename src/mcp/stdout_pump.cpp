#include "mcp/stdout_pump.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "util/unicode.hpp"

namespace velloran {
namespace {

// Sends one finished line; false ends the reader.
bool deliver(std::string& line, LineSender& lines) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!is_valid_utf8(line)) return false;
  return lines.send(std::move(line));
}

}  // namespace

void pump_mcp_stdout(int fd, LineSender lines, std::size_t max_line_bytes) {
  char buffer[kMcpReadBufferBytes];
  std::string line;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 && !line.empty()) deliver(line, lines);
      break;
    }
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    bool go_on = true;
    while (go_on && !chunk.empty()) {
      const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
      const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - chunk.data()) : chunk.size();
      if (line.size() + take > max_line_bytes) {
        go_on = false;
        break;
      }
      line.append(chunk.data(), take);
      if (!nl) break;
      chunk.remove_prefix(take + 1);
      go_on = deliver(line, lines);
      line.clear();
    }
    if (!go_on) break;
  }
  ::close(fd);
}

}  // namespace velloran
