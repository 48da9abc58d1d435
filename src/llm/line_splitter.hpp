// Cuts a streamed response body into lines at each line feed, as its pieces
// arrive. The bytes are decoded as UTF-8 across pieces: a character that the
// network splits between two pieces comes out whole, and only sequences that
// are really invalid become U+FFFD (an incomplete one at the very end of the
// body included). Each piece is appended once and complete lines are cut from
// the front of the buffer.
//
// A line may be at most `max_line` bytes of text long (its line feed not
// counted): a peer that never sends a line feed must not make the buffer grow
// without end.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "util/unicode.hpp"

namespace velloran {

class LineSplitter {
 public:
  static constexpr std::size_t kNoLineLimit = std::numeric_limits<std::size_t>::max();

  explicit LineSplitter(std::size_t max_line = kNoLineLimit) : max_line_(max_line) {}

  // Appends a piece and calls `on_line(std::string_view)` with the text
  // before each line feed now complete (the line feed itself left out).
  // False, with no further line handed out, once a line is over the limit,
  // complete or not; the splitter is then of no further use.
  template <typename F>
  bool feed(std::string_view bytes, F&& on_line) {
    decoder_.feed(bytes, buffer_);
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer_.find('\n', start == 0 ? scanned_ : start)) != std::string::npos;
         start = nl + 1) {
      if (nl - start > max_line_) return false;
      on_line(std::string_view(buffer_).substr(start, nl - start));
    }
    buffer_.erase(0, start);
    scanned_ = buffer_.size();  // holds no line feed: a long line is not searched again
    return buffer_.size() <= max_line_;
  }

  // What follows the last line feed, once the body has ended.
  std::string finish() {
    buffer_ += decoder_.finish();
    scanned_ = 0;
    return std::move(buffer_);
  }

 private:
  std::size_t max_line_;
  Utf8StreamDecoder decoder_;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

}  // namespace velloran
