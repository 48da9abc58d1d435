// Reading and writing the pipes of a child process.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velloran {

// Reads lines from a descriptor through a buffer. A line ends at "\n"; the
// "\n" and one "\r" right before it are removed, a "\r" elsewhere stays. The
// text after the last "\n" is a line of its own when it is not empty. Lines
// have no length limit and are returned as the bytes read (no UTF-8 check).
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // `already_read` is data taken from the descriptor before, read first.
  explicit LineReader(int fd, std::string already_read = {});

  // The next line; nothing at the end of the stream; an errno value when a
  // read fails (EINTR is retried).
  std::expected<std::optional<std::string>, int> next_line();

 private:
  int fd_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet returned
  std::size_t scanned_ = 0;  // bytes from start_ known to hold no "\n"
  bool at_end_ = false;
};

// One write(2), retried on EINTR: the bytes written, or the errno value
// (EAGAIN for a full non-blocking pipe). A reader that has gone away gives
// EPIPE and never raises SIGPIPE, whatever the process's disposition of it.
std::expected<std::size_t, int> write_some(int fd, std::string_view data);

// Writes all of `data`, continuing partial writes. The error is the
// operating system's text.
std::expected<void, std::string> write_all(int fd, std::string_view data);

}  // namespace velloran
