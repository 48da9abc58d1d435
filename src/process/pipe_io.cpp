#include "process/pipe_io.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "util/os_error.hpp"

namespace velloran {

LineReader::LineReader(int fd, std::string already_read, std::size_t max_line, LongLines long_lines,
                       std::size_t read_size)
    : fd_(fd), max_line_(max_line), long_lines_(long_lines), read_size_(read_size), buffer_(std::move(already_read)) {}

// The first `max_line_` bytes of the pending text (which holds more), or
// fewer so as not to cut a character in two: the cut steps back over up to
// three continuation bytes to the first byte of their character. Bytes that
// are no character are cut anywhere.
std::string_view LineReader::take_piece() {
  auto continues = [&](std::size_t i) { return (static_cast<unsigned char>(buffer_[i]) & 0xC0) == 0x80; };
  const std::size_t end = start_ + max_line_;
  std::size_t cut = end;
  while (cut > start_ && end - cut < 3 && continues(cut)) --cut;
  if (cut == start_ || continues(cut)) cut = end;
  const std::string_view piece = std::string_view(buffer_).substr(start_, cut - start_);
  start_ = cut;
  scanned_ = 0;
  return piece;
}

std::expected<std::optional<std::string>, int> LineReader::next_line() {
  auto line = next_line_view();
  if (!line) return std::unexpected(line.error());
  if (!*line) return std::nullopt;
  return std::string(**line);
}

// What is returned stays in the buffer until the next call, which drops it
// before it reads more.
std::expected<std::optional<std::string_view>, int> LineReader::next_line_view(
    const std::function<void()>& before_read) {
  for (;;) {
    const std::size_t nl = buffer_.find('\n', start_ + scanned_);
    if (nl != std::string::npos) {
      std::size_t end = nl;
      if (end > start_ && buffer_[end - 1] == '\r') --end;
      if (end - start_ > max_line_) {
        if (long_lines_ == LongLines::split) return take_piece();
        return std::unexpected(EMSGSIZE);
      }
      const std::string_view line = std::string_view(buffer_).substr(start_, end - start_);
      start_ = nl + 1;
      scanned_ = 0;
      return line;
    }
    scanned_ = buffer_.size() - start_;
    // Over the limit even if the next byte were its "\r\n" (one "\r" may
    // still belong to the line ending).
    if (scanned_ > max_line_ && (scanned_ - max_line_ > 1 || buffer_.back() != '\r' || at_end_)) {
      if (long_lines_ == LongLines::split) return take_piece();
      return std::unexpected(EMSGSIZE);
    }
    if (at_end_) {
      if (start_ == buffer_.size()) return std::nullopt;
      const std::string_view line = std::string_view(buffer_).substr(start_);
      start_ = buffer_.size();
      scanned_ = 0;
      return line;
    }
    // Drop what was returned before growing the buffer, so that a long run of
    // short lines never makes it grow.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    if (before_read) before_read();
    // Read straight into the room after the data, which is never filled
    // with zeros first.
    const std::size_t old_size = buffer_.size();
    ssize_t n = 0;
    int err = 0;
    buffer_.resize_and_overwrite(old_size + read_size_, [&](char* data, std::size_t) {
      do {
        n = ::read(fd_, data + old_size, read_size_);
      } while (n < 0 && errno == EINTR);
      err = errno;
      return old_size + (n > 0 ? static_cast<std::size_t>(n) : 0);
    });
    if (n < 0) return std::unexpected(err);
    if (n == 0) at_end_ = true;
  }
}

std::expected<std::size_t, int> write_some(int fd, std::string_view data) {
  // SIGPIPE is blocked for this thread during the write; one that the write
  // raises is then taken back out of the pending set, unless one was pending
  // already (it belongs to someone else).
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  const int err = errno;

  if (n < 0 && err == EPIPE && !was_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (n < 0) return std::unexpected(err);
  return static_cast<std::size_t>(n);
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = write_some(fd, data);
    if (!n) return std::unexpected(os_error_text(n.error()));
    data.remove_prefix(*n);
  }
  return {};
}

}  // namespace velloran
