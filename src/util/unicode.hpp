// Unicode helpers. Text inside the back end is UTF-8 in std::string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velloran {

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each invalid sequence (its maximal
// subpart, as the Unicode standard recommends) by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The same, keeping the buffer when it is valid already.
std::string utf8_lossy(std::string&& bytes);

// The same for a byte stream that arrives in pieces: a character split between
// two pieces is decoded whole, and only sequences that are really invalid
// become U+FFFD (an incomplete one at the very end included, on finish()).
class Utf8StreamDecoder {
 public:
  std::string feed(std::string_view bytes);
  // The same, appending to `out`.
  void feed(std::string_view bytes, std::string& out);
  std::string finish();

 private:
  std::string pending_;  // at most 3 bytes of an incomplete sequence
};

// Removes characters with the Unicode White_Space property.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);
bool is_white_space(char32_t c);

// Full Unicode case mapping (one character may become several), locale-free.
std::string to_upper_full(std::string_view text);
std::string to_lower_full(std::string_view text);
std::string to_lower_ascii(std::string_view text);

// Replaces every occurrence of `from` (not empty) in `text`, left to right;
// replacement text is not searched again.
void replace_all(std::string& text, std::string_view from, std::string_view to);

// Counts Unicode scalar values of valid UTF-8.
std::size_t count_code_points(std::string_view text);
// The leading part of valid UTF-8 that holds at most `n` scalar values.
std::string_view first_code_points(std::string_view text, std::size_t n);
// The largest index <= `index` that does not fall inside a character.
std::size_t floor_char_boundary(std::string_view text, std::size_t index);
// Number of UTF-16 code units of valid UTF-8.
std::size_t utf16_length(std::string_view text);

// Decodes one scalar value at `pos` of valid UTF-8 and advances `pos`.
char32_t next_code_point(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);

}  // namespace velloran
