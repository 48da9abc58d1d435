// A caller's value as a message quotes it: whole when it is short, else its
// first characters and "…", so that a huge value (a command name, a path, a
// URL of megabytes) never makes a huge message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velloran {

// The most characters of a value that a message quotes.
inline constexpr std::size_t kQuotedValueChars = 256;

// `value` whole when it holds at most kQuotedValueChars characters, else its
// first kQuotedValueChars characters followed by "…"; a cut never falls
// inside a character.
std::string quoted_value(std::string_view value);

}  // namespace velloran
