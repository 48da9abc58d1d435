// Readable test failures for the back end's own value types.
#pragma once

#include <expected>
#include <ostream>
#include <string>

#include "commands/command_error.hpp"
#include "commands/reply.hpp"

namespace velloran {

inline void PrintTo(const CommandError& e, std::ostream* os) {
  *os << "{" << error_kind_name(e.kind) << ", \"" << e.message << "\"}";
}

// A command body's outcome: the failure's text rather than its bytes.
inline void PrintTo(const std::expected<Unit, std::string>& r, std::ostream* os) {
  if (r) {
    *os << "success";
  } else {
    *os << "failure \"" << r.error() << "\"";
  }
}

}  // namespace velloran
