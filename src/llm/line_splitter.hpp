// Cuts a streamed response body into lines at each line feed, as its pieces
// arrive. The bytes are decoded as UTF-8 across pieces: a character that the
// network splits between two pieces comes out whole, and only sequences that
// are really invalid become U+FFFD (an incomplete one at the very end of the
// body included). Each piece is appended once and complete lines are cut from
// the front of the buffer.
//
// A line may be at most `max_line` bytes of decoded text long (its line feed
// not counted), and no more than that is kept while a line's end is awaited,
// so a peer that never sends a line feed cannot fill the memory. A longer
// line either ends the splitting (the model stream fails) or is dropped whole
// and the lines after it go on (progress lines, where one bad line is no
// reason to stop).
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "util/unicode.hpp"

namespace velloran {

enum class OverlongLine { ends, dropped };

class LineSplitter {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  explicit LineSplitter(std::size_t max_line = kUnbounded, OverlongLine overlong = OverlongLine::ends)
      : max_line_(max_line), overlong_policy_(overlong) {}

  // Appends a piece and calls `on_line(std::string_view)` with the text
  // before each line feed now complete (the line feed itself left out).
  // With OverlongLine::ends: false, with no further line handed out, once a
  // line is over the limit, complete or not; the splitter is then of no
  // further use. With OverlongLine::dropped it is always true.
  template <typename F>
  bool feed(std::string_view bytes, F&& on_line) {
    decoder_.feed(bytes, buffer_);
    const bool ends = overlong_policy_ == OverlongLine::ends;
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer_.find('\n', start == 0 ? scanned_ : start)) != std::string::npos;
         start = nl + 1) {
      const bool over = dropping_ || nl - start > max_line_;
      if (over && ends) return false;
      if (!over) on_line(std::string_view(buffer_).substr(start, nl - start));
      dropping_ = false;
    }
    buffer_.erase(0, start);
    if (buffer_.size() > max_line_) {
      if (ends) return false;
      buffer_.clear();
      dropping_ = true;
    }
    scanned_ = buffer_.size();  // holds no line feed: a long line is not searched again
    return true;
  }

  // What follows the last line feed, once the body has ended.
  std::string finish() {
    buffer_ += decoder_.finish();
    scanned_ = 0;
    if (dropping_ || buffer_.size() > max_line_) buffer_.clear();
    dropping_ = false;
    return std::move(buffer_);
  }

 private:
  Utf8StreamDecoder decoder_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  std::size_t max_line_;
  OverlongLine overlong_policy_;
  bool dropping_ = false;  // the line under way is over the limit and dropped
};

}  // namespace velloran
