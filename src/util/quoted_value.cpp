#include "util/quoted_value.hpp"

#include "util/unicode.hpp"

namespace velloran {

std::string quoted_value(std::string_view value) {
  // A character takes at most four bytes, so no more than that is looked
  // at, also of bytes that are not UTF-8 (which messages show as U+FFFD).
  const std::string_view head = value.substr(0, 4 * kQuotedValueChars);
  const std::string_view kept = first_code_points(head, kQuotedValueChars);
  if (kept.size() == value.size()) return std::string(value);
  std::string out(kept);
  out += "\u2026";
  return out;
}

}  // namespace velloran
