#include "mcp/stdout_pump.hpp"

#include <unistd.h>

#include <string>

#include "process/pipe_io.hpp"
#include "util/unicode.hpp"

namespace velloran {

void pump_mcp_stdout(int fd, LineSender lines, std::size_t max_line_bytes) {
  static_assert(LineReader::kBufferSize == kMcpReadBufferBytes);
  LineReader reader(fd, {}, max_line_bytes);
  for (;;) {
    auto line = reader.next_line();
    // A failed read, an overlong line and the end of the output all end it.
    if (!line || !*line) break;
    if (!is_valid_utf8(**line)) break;
    if (!lines.send(std::move(**line))) break;
  }
  ::close(fd);
}

}  // namespace velloran
