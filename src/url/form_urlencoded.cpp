/*
 * Parses and writes application/x-www-form-urlencoded name-value pairs. parse_form_urlencoded
 * splits the input into sequences and decodes each name and value through decode_form_urlencoded.
 * serialize_form_urlencoded encodes each part byte by byte with append_part. A round trip can
 * change the text: "a%20b" parses to "a b" and is written back as "a+b".
 */
#include "url/form_urlencoded.hpp"

#include "url/percent_encode.hpp"

namespace velloran::url {
namespace {

// A space becomes "+" before the set is consulted, so the form set's rule for a space never
// applies. Other bytes, UTF-8 ones included, are encoded by their unsigned value.
void append_part(std::string& out, std::string_view part) {
  for (char ch : part) {
    if (ch == ' ') {
      out.push_back('+');
    } else {
      append_percent_encoded(out, static_cast<unsigned char>(ch), kFormUrlencodedSet);
    }
  }
}

}  // namespace

std::string decode_form_urlencoded(std::string_view part) {
  return to_valid_utf8(percent_decode(part, PlusSign::space));
}

NameValues parse_form_urlencoded(std::string_view input) {
  NameValues pairs;
  while (!input.empty()) {
    const auto amp = input.find('&');
    const std::string_view sequence = input.substr(0, amp);
    input = amp == std::string_view::npos ? std::string_view() : input.substr(amp + 1);
    // Empty sequences give no pair, as in "a&&b" or a trailing "&".
    if (sequence.empty()) continue;
    const auto eq = sequence.find('=');
    const std::string_view name = sequence.substr(0, eq);
    // Only the first "=" splits: "a=b=c" gives ("a", "b=c"), and "flag" gives ("flag", "").
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
    pairs.emplace_back(decode_form_urlencoded(name), decode_form_urlencoded(value));
  }
  return pairs;
}

std::string serialize_form_urlencoded(const NameValues& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // The "&" goes before every pair but the first, and "=" is written even when the value is
    // empty. No pairs give "".
    if (!out.empty()) out.push_back('&');
    append_part(out, name);
    out.push_back('=');
    append_part(out, value);
  }
  return out;
}

}  // namespace velloran::url
