// Percent-encoding ("%" and two hexadecimal digits for one byte), both ways,
// at the level of bytes. Which bytes are encoded, whether escapes already in
// the text stay, whether "+" stands for a space and whether a "%" without two
// hexadecimal digits is refused are each caller's own rules, passed in.
//
// Header-only: the URL library builds on it and links nothing else of the
// back end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velloran {

// Which bytes are encoded: one bit per byte value.
class PercentEncodeSet {
 public:
  constexpr bool contains(unsigned char c) const { return (bits_[c >> 6] >> (c & 63)) & 1U; }
  constexpr PercentEncodeSet with(std::string_view chars) const {
    PercentEncodeSet out = *this;
    for (char ch : chars) out.set(static_cast<unsigned char>(ch), true);
    return out;
  }
  constexpr PercentEncodeSet without(std::string_view chars) const {
    PercentEncodeSet out = *this;
    for (char ch : chars) out.set(static_cast<unsigned char>(ch), false);
    return out;
  }
  // The bytes from `first` to `last`, both included.
  constexpr PercentEncodeSet with_range(unsigned char first, unsigned char last) const {
    PercentEncodeSet out = *this;
    for (unsigned c = first; c <= last; ++c) out.set(static_cast<unsigned char>(c), true);
    return out;
  }

 private:
  constexpr void set(unsigned char c, bool on) {
    const std::uint64_t bit = std::uint64_t{1} << (c & 63);
    bits_[c >> 6] = on ? bits_[c >> 6] | bit : bits_[c >> 6] & ~bit;
  }
  std::array<std::uint64_t, 4> bits_{};
};

// Every byte but the unreserved characters of RFC 3986 (letters, digits and
// "-._~").
inline constexpr PercentEncodeSet kNotUnreservedSet =
    PercentEncodeSet()
        .with_range(0x00, 0xFF)
        .without("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");

// The value of a hexadecimal digit (either case), or -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether text[i] starts a "%XX" escape.
constexpr bool is_percent_escape(std::string_view text, std::size_t i) {
  return text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
         hex_digit_value(text[i + 2]) >= 0;
}

// Appends `c`, as "%" and two upper-case hexadecimal digits when the set
// holds it.
inline void append_percent_encoded(std::string& out, unsigned char c, const PercentEncodeSet& set) {
  if (!set.contains(c)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  constexpr std::string_view kHex = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// What becomes of a "%XX" escape already in the text when the set holds "%".
enum class ExistingEscapes { encode, keep };

inline void append_percent_encoded(std::string& out, std::string_view text, const PercentEncodeSet& set,
                                   ExistingEscapes existing = ExistingEscapes::encode) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && !set.contains(static_cast<unsigned char>(text[j]))) ++j;
    out.append(text, i, j - i);
    if (j == text.size()) break;
    if (existing == ExistingEscapes::keep && is_percent_escape(text, j)) {
      out.append(text, j, 3);
      i = j + 3;
      continue;
    }
    append_percent_encoded(out, static_cast<unsigned char>(text[j]), set);
    i = j + 1;
  }
}

inline std::string percent_encode(std::string_view text, const PercentEncodeSet& set,
                                  ExistingEscapes existing = ExistingEscapes::encode) {
  std::string out;
  out.reserve(text.size());
  append_percent_encoded(out, text, set, existing);
  return out;
}

// How a "+" reads: as itself, or as a space (form data).
enum class PlusSign { literal, space };
// A "%" without two hexadecimal digits after it: kept as it is, or the
// whole text refused.
enum class MalformedEscape { keep, refuse };

struct PercentDecoding {
  PlusSign plus = PlusSign::literal;
  MalformedEscape malformed = MalformedEscape::keep;
};

// Each "%XX" becomes its byte, by the rule; nothing when the rule refuses a
// malformed escape and the text has one (never under MalformedEscape::keep).
inline std::optional<std::string> percent_decode(std::string_view text, PercentDecoding rule) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (is_percent_escape(text, i)) {
        out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
        i += 2;
        continue;
      }
      if (rule.malformed == MalformedEscape::refuse) return std::nullopt;
    }
    out.push_back(c == '+' && rule.plus == PlusSign::space ? ' ' : c);
  }
  return out;
}

// The same with a malformed escape kept: "%" followed by two hexadecimal
// digits becomes that byte; every other byte stays, a lone "%" included.
inline std::string percent_decode(std::string_view text, PlusSign plus = PlusSign::literal) {
  return *percent_decode(text, PercentDecoding{plus, MalformedEscape::keep});
}

}  // namespace velloran
