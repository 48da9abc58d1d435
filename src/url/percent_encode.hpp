// The encode sets of the URL Standard, over the byte-level percent-encoding
// of util/percent_encoding.hpp. Text is UTF-8; every byte of a character
// outside ASCII is encoded, which is the UTF-8 percent-encoding of that
// character.
#pragma once

#include <string>
#include <string_view>

#include "util/percent_encoding.hpp"

namespace velloran::url {

inline constexpr PercentEncodeSet kC0ControlSet = PercentEncodeSet().with_range(0x00, 0x1F).with_range(0x7F, 0xFF);
inline constexpr PercentEncodeSet kFragmentSet = kC0ControlSet.with(" \"<>`");
inline constexpr PercentEncodeSet kQuerySet = kC0ControlSet.with(" \"#<>");
inline constexpr PercentEncodeSet kSpecialQuerySet = kQuerySet.with("'");
inline constexpr PercentEncodeSet kPathSet = kQuerySet.with("?`{}");
inline constexpr PercentEncodeSet kUserinfoSet = kPathSet.with("/:;=@[\\]^|");
inline constexpr PercentEncodeSet kComponentSet = kUserinfoSet.with("$%&+,");
inline constexpr PercentEncodeSet kFormUrlencodedSet = kComponentSet.with("!'()~");

// Valid UTF-8 as it is; otherwise each ill-formed sequence (its maximal
// subpart) becomes U+FFFD, as the URL API sees text that was not valid.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace velloran::url
