/*
 * Maps a client failure to a CommandError, deciding its kind from the client's own verdicts first
 * and only then from keywords in its texts.
 */
#include "data/request_errors.hpp"

#include <fmt/format.h>

#include "commands/failure_kind.hpp"

namespace velloran {

CommandError classify_request_error(const http::Failure& failure) {
  // Timeout is only the fallback, and a connect failure wins even when it also timed out.
  ErrorKind kind = ErrorKind::timeout;
  if (failure.could_not_connect()) {
    kind = connect_phase_kind(failure_detail(failure.text, failure.causes));
  } else if (!failure.timed_out()) {
    kind = later_phase_kind(failure_detail(failure.text, failure.causes));
  }
  return CommandError{kind, fmt::format("Request failed ({}): {}", error_kind_name(kind), failure.text)};
}

}  // namespace velloran
