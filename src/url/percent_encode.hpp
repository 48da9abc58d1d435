// Percent-encoding and -decoding of URL components, with the encode sets of
// the URL Standard. Text is UTF-8; every byte of a character outside ASCII is
// encoded, which is the UTF-8 percent-encoding of that character.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velloran::url {

// Which bytes a component encodes: one bit per byte value.
class EncodeSet {
 public:
  constexpr bool contains(unsigned char c) const { return (bits_[c >> 6] >> (c & 63)) & 1U; }
  constexpr EncodeSet with(std::string_view chars) const {
    EncodeSet out = *this;
    for (char ch : chars) out.add(static_cast<unsigned char>(ch));
    return out;
  }
  static constexpr EncodeSet c0_control() {
    EncodeSet s;
    for (int c = 0; c < 0x20; ++c) s.add(static_cast<unsigned char>(c));
    for (int c = 0x7F; c < 0x100; ++c) s.add(static_cast<unsigned char>(c));
    return s;
  }

 private:
  constexpr void add(unsigned char c) { bits_[c >> 6] |= std::uint64_t{1} << (c & 63); }
  std::array<std::uint64_t, 4> bits_{};
};

inline constexpr EncodeSet kC0ControlSet = EncodeSet::c0_control();
inline constexpr EncodeSet kFragmentSet = kC0ControlSet.with(" \"<>`");
inline constexpr EncodeSet kQuerySet = kC0ControlSet.with(" \"#<>");
inline constexpr EncodeSet kSpecialQuerySet = kQuerySet.with("'");
inline constexpr EncodeSet kPathSet = kQuerySet.with("?`{}");
inline constexpr EncodeSet kUserinfoSet = kPathSet.with("/:;=@[\\]^|");
inline constexpr EncodeSet kComponentSet = kUserinfoSet.with("$%&+,");
inline constexpr EncodeSet kFormUrlencodedSet = kComponentSet.with("!'()~");

// Appends `c`, percent-encoded when the set holds it ("%" and two upper-case
// hexadecimal digits).
inline void append_encoded(std::string& out, unsigned char c, const EncodeSet& set) {
  if (!set.contains(c)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  constexpr std::string_view kHex = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

inline void append_encoded(std::string& out, std::string_view text, const EncodeSet& set) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && !set.contains(static_cast<unsigned char>(text[j]))) ++j;
    out.append(text, i, j - i);
    if (j == text.size()) break;
    append_encoded(out, static_cast<unsigned char>(text[j]), set);
    i = j + 1;
  }
}

std::string percent_encode(std::string_view text, const EncodeSet& set);

// "%" followed by two hexadecimal digits becomes that byte; every other byte
// stays as it is, a lone "%" included.
std::string percent_decode(std::string_view text);

// Valid UTF-8 as it is; otherwise each ill-formed sequence (its maximal
// subpart) becomes U+FFFD, as the URL API sees text that was not valid.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace velloran::url
