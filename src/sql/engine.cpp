#include "sql/engine.hpp"

#include <fmt/format.h>

namespace velloran {

CommandError abandoned_execution() {
  return CommandError{ErrorKind::aborted, "The statement was abandoned when its time limit ran out."};
}

std::string server_time_limit_statement(std::string_view prefix, std::uint64_t timeout_ms) {
  return fmt::format("{} = {}", prefix, timeout_ms);
}

}  // namespace velloran
