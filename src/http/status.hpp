// HTTP statuses as messages write them: the three-digit code, a space and the
// standard reason phrase ("404 Not Found"), or "<unknown status code>" in
// place of the phrase for a code that has none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velloran::http {

// The standard reason phrase of `code`, if it has one.
std::optional<std::string_view> reason_phrase(int code);

// "404 Not Found", "599 <unknown status code>".
std::string status_text(int code);

}  // namespace velloran::http
