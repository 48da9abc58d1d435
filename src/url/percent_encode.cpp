/*
 * Repairs text into valid UTF-8 in two passes: the first walks the bytes with ICU's U8_NEXT until
 * a sequence fails, and only then does the second copy the good prefix and replace each failing
 * sequence with U+FFFD.
 */
#include "url/percent_encode.hpp"

#include <unicode/utf8.h>

namespace velloran::url {

std::string to_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int64_t>(bytes.size());
  std::int64_t i = 0;
  // The common case: nothing to repair.
  while (i < length) {
    UChar32 c;
    const std::int64_t start = i;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      // Rewinds to where the failing sequence began, so the repair loop reads it again and
      // replaces it.
      i = start;
      break;
    }
  }
  if (i == length) return std::string(bytes);

  std::string out(bytes.substr(0, static_cast<std::size_t>(i)));
  while (i < length) {
    UChar32 c;
    const std::int64_t start = i;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

}  // namespace velloran::url
