// The path segments that the basic parser treats apart: drive letters ("C:"
// or "C|", which a file URL keeps as its first segment and never pops; the
// URL Standard calls them Windows drive letters, and the rule is the same on
// every platform), and the single- and double-dot segments ("." and "..",
// also percent-encoded), which name the segment itself and its parent. With
// the ASCII tests they are made of, which the parser uses as well. A path
// here is kept as its serialisation: each segment with the "/" before it.
#pragma once

#include <algorithm>
#include <string_view>

namespace velloran::url {

inline bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
inline char ascii_lower(int c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c); }

inline bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}
inline bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }
inline bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// `a` equals the lower-case `lower_b`, ASCII letters compared in either case.
inline bool iequals_ascii(std::string_view a, std::string_view lower_b) {
  return a.size() == lower_b.size() && std::equal(a.begin(), a.end(), lower_b.begin(), [](char x, char y) {
           return ascii_lower(static_cast<unsigned char>(x)) == y;
         });
}
inline bool is_single_dot(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }
inline bool is_double_dot(std::string_view s) {
  return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") || iequals_ascii(s, "%2e%2e");
}

// The first segment of a path kept as its serialisation.
inline std::string_view first_segment(std::string_view path) {
  if (path.empty()) return {};
  const auto end = path.find('/', 1);
  return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

}  // namespace velloran::url
