#include "support/url_conformance.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace velloran::testing {
namespace {

// Reads the first four characters as hex and gives -1 if there are fewer than four or any one is
// not a hex digit; for example, "00e9" gives 14*16+9 = 233.
int hex4(std::string_view s) {
  if (s.size() < 4) return -1;
  int v = 0;
  for (char c : s.substr(0, 4)) {
    const int d = (c >= '0' && c <= '9')   ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The JSON reader takes only whole surrogate pairs: a lone one is written as
// U+FFFD before it reads the text.
std::string lone_surrogates_replaced(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash that is the last character is copied as it stands.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] != 'u') {
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    const int unit = hex4(text.substr(i + 2));
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high && text.substr(i + 6, 2) == "\\u") {
      const int next = hex4(text.substr(i + 8));
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 11;
        continue;
      }
    }
    out.append(high || low ? "\\uFFFD" : text.substr(i, 6));
    i += 5;
  }
  return out;
}

}  // namespace

std::expected<Json, std::string> load_url_conformance(const std::string& name) {
  const char* env = std::getenv("VELLORAN_URL_CONFORMANCE");
  const std::string path = std::string(env != nullptr ? env : VELLORAN_URL_CONFORMANCE_DIR) + "/" + name;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected("cannot read " + path);
  std::stringstream text;
  text << file.rdbuf();
  auto parsed = parse_json(lone_surrogates_replaced(text.str()));
  if (!parsed) return std::unexpected(path + ": " + parsed.error());
  return std::move(parsed->value);
}

}  // namespace velloran::testing
