// The escape-sequence stripper of process output lines, as the output pump
// uses it: the line made valid UTF-8 first, then stripped. The result holds
// no ESC, is valid UTF-8, and is never longer than the line. Raw bytes go
// through it too, for memory safety alone.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "process/streamed_command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velloran;
  const std::string_view input = fuzz::as_text(data, size);

  const std::string raw = strip_ansi_codes(input);
  VELLORAN_FUZZ_CHECK(raw.size() <= input.size(), "stripped raw bytes grow");
  VELLORAN_FUZZ_CHECK(raw.find('\x1b') == std::string::npos, "ESC left in raw bytes");

  const std::string text = utf8_lossy(input);
  const std::string stripped = strip_ansi_codes(text);
  VELLORAN_FUZZ_CHECK(stripped.size() <= text.size(), "stripped line grows");
  VELLORAN_FUZZ_CHECK(stripped.find('\x1b') == std::string::npos, "ESC left in the line");
  fuzz::check_utf8(stripped, "stripped line is not valid UTF-8");
  if (text.find('\x1b') == std::string::npos) VELLORAN_FUZZ_CHECK(stripped == text, "line without ESC changed");
  return 0;
}
