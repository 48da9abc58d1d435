/*
 * Builds texts the engines share: a command error with a redacted, quoted value appended as a JSON
 * string, the fixed error for an abandoned execution, and the server time-limit assignment.
 */
#include "sql/engine.hpp"

#include <fmt/format.h>

#include "commands/redaction.hpp"
#include "util/json.hpp"
#include "util/quoted_value.hpp"
#include "vault/connection_secrets.hpp"

namespace velloran {

CommandError naming(CommandError error, std::string_view value, const ConnectionSecrets& secrets) {
  const std::string shown = quoted_value(redact_secrets(value, redaction_list(secrets)));
  error.message += fmt::format(" {}", write_json(Json(shown)));
  return error;
}

CommandError abandoned_execution() {
  return CommandError{ErrorKind::aborted, "The statement was abandoned when its time limit ran out."};
}

std::string server_time_limit_statement(std::string_view prefix, std::uint64_t timeout_ms) {
  return fmt::format("{} = {}", prefix, timeout_ms);
}

}  // namespace velloran
