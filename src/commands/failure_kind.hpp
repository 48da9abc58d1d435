// The kind of a failure as its texts name it, by keywords: the shared rule
// of the commands that classify their failures (the SQL engines, the data
// connectors, the decision service).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "commands/command_error.hpp"

namespace velloran {

// The failure's text and its causes joined with " | ", lower-cased: what the
// keyword tests look at. Never shown to the user.
std::string failure_detail(std::string_view text, std::span<const std::string> causes);

bool names_timeout(std::string_view detail);
// A failure while connecting: dns, tls or connect. `more_dns_words` are a
// client's own phrases for a failed name look-up.
ErrorKind connect_phase_kind(std::string_view detail, std::span<const std::string_view> more_dns_words = {});
// A failure after connecting: aborted or unknown.
ErrorKind later_phase_kind(std::string_view detail);

}  // namespace velloran
