/*
 * Converts text between UTF-8 and UTF-16LE, the protocol's text form. Both directions replace bad
 * input with U+FFFD instead of failing, so they always produce output. next_utf8 decodes one code
 * point and moves the index on. append_utf16le and utf16_units are both built on it, so the unit
 * count always matches what append_utf16le writes. append_utf8_from_utf16le goes the other way,
 * joining surrogate pairs.
 */
#include "sql/mssql/tds_wire.hpp"

#include "util/unicode.hpp"

namespace velloran::tds {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The next code point of UTF-8 text; invalid sequences give U+FFFD and
// move on by one byte.
char32_t next_utf8(std::string_view s, std::size_t& i) {
  // The caller must make sure `i` is inside `s`.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte sets the number of continuation bytes. `min` is the smallest code point that
  // length may encode, so an overlong form such as C0 80, which decodes to 0, is replaced.
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // Needs `extra` more bytes after the lead; a sequence cut short at the end of the text is
  // replaced.
  if (i + static_cast<std::size_t>(extra) >= s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogate code points, which UTF-8 may not
  // carry.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  // Only a good sequence is skipped whole; every failure above moves on by one byte, so the next
  // byte is tried as a lead.
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

// Writes one UTF-16 unit, low byte first.
void put_unit(Bytes& out, char32_t u) {
  out.push_back(static_cast<char>(u & 0xff));
  out.push_back(static_cast<char>((u >> 8) & 0xff));
}

}  // namespace

void append_utf16le(Bytes& out, std::string_view utf8) {
  // Two output bytes per input byte is the most this can write: ASCII needs exactly that, and
  // longer sequences need less.
  out.reserve(out.size() + utf8.size() * 2);
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      out.push_back('\0');
      ++i;
      continue;
    }
    const char32_t cp = next_utf8(utf8, i);
    // Code points above the BMP become a surrogate pair. For example, U+1F600 gives v = 0xF600, a
    // high unit of 0xD800 + 0x3D = 0xD83D and a low unit of 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      put_unit(out, 0xD800 + (v >> 10));
      put_unit(out, 0xDC00 + (v & 0x3FF));
    } else {
      put_unit(out, cp);
    }
  }
}

Bytes utf16le(std::string_view utf8) {
  Bytes out;
  append_utf16le(out, utf8);
  return out;
}

// Counts one unit per code point, or two for a surrogate pair, including the U+FFFD that replaces
// bad input.
std::size_t utf16_units(std::string_view utf8) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < utf8.size()) n += next_utf8(utf8, i) >= 0x10000 ? 2 : 1;
  return n;
}

void append_utf8_from_utf16le(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // An odd last byte is not part of any unit; it is handled after the loop.
  const std::size_t units = bytes.size() / 2;
  out.reserve(out.size() + units);
  for (std::size_t k = 0; k < units; ++k) {
    const char32_t u = static_cast<char32_t>(p[2 * k] | (p[2 * k + 1] << 8));
    // After the first ASCII unit, following units with a zero high byte and a low byte under 0x80
    // are copied with one resize; `k` is set to the run's last unit, so the loop's own step lands
    // just past it.
    if (u < 0x80) {
      // A run of ASCII, the common case, written in one step.
      std::size_t end = k + 1;
      while (end < units && p[2 * end + 1] == 0 && p[2 * end] < 0x80) ++end;
      const std::size_t at = out.size();
      out.resize(at + (end - k));
      char* dst = out.data() + at;
      for (std::size_t j = k; j < end; ++j) *dst++ = static_cast<char>(p[2 * j]);
      k = end - 1;
    } else if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate followed by a low one becomes one code point, for example D83D DE00 gives
      // U+1F600. If no low unit follows, the high one becomes U+FFFD and the next unit is read on
      // its own.
      if (k + 1 < units) {
        const char32_t lo = static_cast<char32_t>(p[2 * k + 2] | (p[2 * k + 3] << 8));
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          ++k;
          continue;
        }
      }
      append_utf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      // A low surrogate with no high one before it.
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  if (bytes.size() % 2 != 0) append_utf8(out, kReplacement);
}

}  // namespace velloran::tds
