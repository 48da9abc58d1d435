// application/x-www-form-urlencoded, as URL queries carry name-value pairs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velloran::url {

using NameValues = std::vector<std::pair<std::string, std::string>>;

// Pairs split at "&" and the first "=", "+" read as a space, then
// percent-decoded and read as UTF-8 (ill-formed sequences become U+FFFD).
NameValues parse_form_urlencoded(std::string_view input);

// One name or value: "+" read as a space, percent-decoded, read as UTF-8.
std::string decode_form_urlencoded(std::string_view part);

// The pairs joined with "&" and "=", each encoded with the form set and a
// space written as "+".
std::string serialize_form_urlencoded(const NameValues& pairs);

}  // namespace velloran::url
