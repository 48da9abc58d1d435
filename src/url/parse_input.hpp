// What the basic parser reads of its input: leading and trailing C0
// controls and spaces go, and so does every tab and newline; text that is not
// valid UTF-8 is read with U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace velloran::url {

// The input to parse: a view of `input`, or of `storage` when anything had to
// be taken out or replaced.
std::string_view prepare_input(std::string_view input, std::string& storage);

}  // namespace velloran::url
