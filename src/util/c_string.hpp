// Texts that go to the operating system (or a C library) as C strings, which
// end at the first NUL byte: a NUL inside would cut the text short without a
// word, so that a path names another file than the one asked for.
#pragma once

#include <string_view>

namespace velloran {

inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The cause quoted when a path is refused for it.
inline constexpr std::string_view kPathHasNul = "the path contains a NUL byte";

}  // namespace velloran
