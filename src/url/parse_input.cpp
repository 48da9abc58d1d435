/*
 * Gets the text ready for the URL parser. It trims bytes at or below 0x20 from both ends, then
 * scans once to learn whether tabs and newlines must be taken out or non-ASCII text must be made
 * valid UTF-8. When nothing changes, the view points into the caller's input. Otherwise it points
 * into storage, which must outlive it. Example: " a\tb " gives "ab", read from storage.
 */
#include "url/parse_input.hpp"

#include "url/percent_encode.hpp"

namespace velloran::url {

std::string_view prepare_input(std::string_view input, std::string& storage) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  bool strip = false, non_ascii = false;
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    if (c > 0x0D && c < 0x80) [[likely]]
      continue;
    if (c == '\t' || c == '\n' || c == '\r') strip = true;
    if (c >= 0x80) non_ascii = true;
  }
  // The common case costs no allocation: the trimmed view of the input is returned.
  if (!strip && !non_ascii) return input;
  if (strip) {
    storage.reserve(input.size());
    for (char ch : input) {
      if (ch != '\t' && ch != '\n' && ch != '\r') storage.push_back(ch);
    }
  } else {
    storage.assign(input);
  }
  // The UTF-8 repair runs only when a byte of 0x80 or above was seen.
  if (non_ascii) storage = to_valid_utf8(storage);
  return storage;
}

}  // namespace velloran::url
