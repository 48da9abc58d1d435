// What a fuzz target checks beyond "no crash": a broken promise aborts with
// the input's finding, which libFuzzer then saves as a crash.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "util/unicode.hpp"

#define VELLORAN_FUZZ_CHECK(condition, what)                                                               \
  do {                                                                                                     \
    if (!(condition)) {                                                                                    \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s (%s)\n", __FILE__, __LINE__, what, #condition); \
      std::abort();                                                                                        \
    }                                                                                                      \
  } while (false)

namespace velloran::fuzz {

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Prints one value of a failed check, non-printable bytes escaped.
inline void show(const char* name, std::string_view text) {
  std::fprintf(stderr, "  %s: \"", name);
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && b != '\\' && b != '"') {
      std::fputc(b, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", b);
    }
  }
  std::fprintf(stderr, "\"\n");
}

inline void check_utf8(std::string_view text, const char* what) { VELLORAN_FUZZ_CHECK(is_valid_utf8(text), what); }

}  // namespace velloran::fuzz
