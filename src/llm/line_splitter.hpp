// Cuts a streamed response body into lines at each line feed, as its pieces
// arrive. The bytes are decoded as UTF-8 across pieces: a character that the
// network splits between two pieces comes out whole, and only sequences that
// are really invalid become U+FFFD (an incomplete one at the very end of the
// body included). Each piece is appended once and complete lines are cut from
// the front of the buffer.
//
// With a line bound, a line longer than it is dropped whole (it is never
// handed on) and no more than the bound is kept while its end is awaited, so
// a peer that never sends a line feed cannot fill the memory.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "util/unicode.hpp"

namespace velloran {

class LineSplitter {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  // `max_line`: the longest line, in bytes of its decoded text, handed on.
  explicit LineSplitter(std::size_t max_line = kUnbounded) : max_line_(max_line) {}

  // Appends a piece and calls `on_line(std::string_view)` with the text
  // before each line feed now complete (the line feed itself left out).
  template <typename F>
  void feed(std::string_view bytes, F&& on_line) {
    decoder_.feed(bytes, buffer_);
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer_.find('\n', start == 0 ? scanned_ : start)) != std::string::npos;
         start = nl + 1) {
      if (!overlong_ && nl - start <= max_line_) on_line(std::string_view(buffer_).substr(start, nl - start));
      overlong_ = false;
    }
    buffer_.erase(0, start);
    if (buffer_.size() > max_line_) {
      buffer_.clear();
      overlong_ = true;
    }
    scanned_ = buffer_.size();  // holds no line feed: a long line is not searched again
  }

  // What follows the last line feed, once the body has ended.
  std::string finish() {
    buffer_ += decoder_.finish();
    scanned_ = 0;
    if (overlong_ || buffer_.size() > max_line_) buffer_.clear();
    overlong_ = false;
    return std::move(buffer_);
  }

 private:
  Utf8StreamDecoder decoder_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  std::size_t max_line_;
  bool overlong_ = false;  // the line under way has been dropped
};

}  // namespace velloran
