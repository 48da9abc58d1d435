// The text of an operating-system error, as messages quote it after a colon:
// the system's own description followed by " (os error N)".
#pragma once

#include <string>
#include <system_error>

namespace velloran {

std::string os_error_text(int errnum);
std::string os_error_text(const std::error_code& ec);
// The text for the current errno.
std::string last_os_error_text();

}  // namespace velloran
