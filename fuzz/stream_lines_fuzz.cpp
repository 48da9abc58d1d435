// A model server's streamed body, cut into network pieces anywhere: the
// lines and the rest after the last line feed are the whole body decoded as
// UTF-8 at once (U+FFFD for each invalid sequence), however the pieces fall.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "llm/line_splitter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velloran;
  // A byte of piece-length seed, then the body.
  if (size < 1) return 0;
  const unsigned seed = data[0];
  const std::string_view body = fuzz::as_text(data + 1, size - 1);

  LineSplitter splitter;
  std::string joined;
  const auto on_line = [&](std::string_view line) {
    VELLORAN_FUZZ_CHECK(line.find('\n') == std::string_view::npos, "line holds a line feed");
    fuzz::check_utf8(line, "line is not valid UTF-8");
    joined.append(line);
    joined.push_back('\n');
  };
  // Piece lengths from 0 to 7 bytes, in a pattern the seed chooses.
  std::size_t at = 0;
  for (unsigned step = seed; at < body.size(); step = step * 5 + 3) {
    const std::size_t n = std::min<std::size_t>(step % 8, body.size() - at);
    splitter.feed(body.substr(at, n), on_line);
    at += n;
  }
  const std::string rest = splitter.finish();
  VELLORAN_FUZZ_CHECK(rest.find('\n') == std::string::npos, "rest holds a line feed");
  fuzz::check_utf8(rest, "rest is not valid UTF-8");
  joined += rest;
  VELLORAN_FUZZ_CHECK(joined == utf8_lossy(body), "pieces decode differently from the whole body");
  return 0;
}
