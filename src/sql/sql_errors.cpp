/*
 * Turns a driver failure into a classified CommandError whose message names the action, the kind
 * and the failure's own text.
 */
#include "sql/sql_errors.hpp"

#include <array>

#include <fmt/format.h>

#include "commands/failure_kind.hpp"

namespace velloran {
namespace {

// A driver's own phrase for a failed name look-up.
constexpr std::array<std::string_view, 1> kDriverDnsWords = {"failed to lookup"};

}  // namespace

CommandError classify_sql_error(bool after_connect, const FailureChain& failure, std::string_view action) {
  const std::string detail = failure_detail(failure.text, failure.causes);
  ErrorKind kind;
  // A timeout named anywhere in the text or its causes wins over the phase. The causes steer only
  // the kind, never the message.
  if (names_timeout(detail)) {
    kind = ErrorKind::timeout;
  } else if (!after_connect) {
    kind = connect_phase_kind(detail, kDriverDnsWords);
  } else {
    kind = later_phase_kind(detail);
  }
  return CommandError{kind, fmt::format("Could not {} ({}): {}", action, error_kind_name(kind), failure.text)};
}

}  // namespace velloran
