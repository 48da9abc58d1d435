// Little helpers for the byte layouts of TDS: integers in either byte order,
// UTF-16LE text (the protocol's text form) and back to UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velloran::tds {

using Bytes = std::string;  // raw protocol bytes

inline void put_u8(Bytes& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
inline void put_le(Bytes& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline void put_be(Bytes& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline void set_le16(Bytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<char>(v & 0xff);
  out[at + 1] = static_cast<char>(v >> 8);
}
inline void set_le32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

inline std::uint64_t get_le(const unsigned char* p, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// UTF-8 text as UTF-16LE; invalid sequences become U+FFFD.
void append_utf16le(Bytes& out, std::string_view utf8);
Bytes utf16le(std::string_view utf8);
// UTF-16 code units of the text.
std::size_t utf16_units(std::string_view utf8);

// UTF-16LE bytes as UTF-8; a lone surrogate or an odd last byte becomes
// U+FFFD.
void append_utf8_from_utf16le(std::string& out, std::string_view bytes);

}  // namespace velloran::tds
