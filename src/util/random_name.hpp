// The random part of a new file's or folder's name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velloran {

// Six letters and digits for a random number, as mkstemp makes them.
inline std::string random_name_part(std::uint32_t number) {
  static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string part(6, ' ');
  for (char& c : part) {
    c = kChars[number % kChars.size()];
    number /= kChars.size();
  }
  return part;
}

}  // namespace velloran
