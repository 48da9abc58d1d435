// Reading and writing the pipes of a child process.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace velloran {

// Reads lines from a descriptor through a buffer. A line ends at "\n"; the
// "\n" and one "\r" right before it are removed, a "\r" elsewhere stays. The
// text after the last "\n" is a line of its own when it is not empty. Lines
// are returned as the bytes read (no UTF-8 check).
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;
  static constexpr std::size_t kNoLineLimit = std::numeric_limits<std::size_t>::max();

  // What becomes of a line longer than the limit.
  enum class LongLines {
    fail,   // an error, EMSGSIZE
    split,  // returned in pieces of at most the limit, in order; a piece
            // ends on a UTF-8 character boundary where the bytes allow it
  };

  // `already_read` is data taken from the descriptor before, read first.
  // A line longer than `max_line` bytes (its line ending not counted) never
  // grows the buffer without end: it fails or is split. Each read asks for
  // up to `read_size` bytes.
  explicit LineReader(int fd, std::string already_read = {}, std::size_t max_line = kNoLineLimit,
                      LongLines long_lines = LongLines::fail, std::size_t read_size = kBufferSize);

  // The next line; nothing at the end of the stream; an errno value when a
  // read fails (EINTR is retried) or a line is over the limit.
  std::expected<std::optional<std::string>, int> next_line();
  // The same as a view into the reader's buffer, valid until the next call.
  // `before_read`, when given, is called each time the reader must wait on
  // the descriptor for more, before the read (a caller that gathers lines
  // hands them on there, so that none waits behind a read).
  std::expected<std::optional<std::string_view>, int> next_line_view(const std::function<void()>& before_read = {});

 private:
  std::string_view take_piece();

  int fd_;
  std::size_t max_line_;
  LongLines long_lines_;
  std::size_t read_size_;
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
