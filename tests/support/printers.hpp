// Readable test failures for the back end's own value types.
#pragma once

#include <ostream>

#include "commands/command_error.hpp"

namespace velloran {

inline void PrintTo(const CommandError& e, std::ostream* os) {
  *os << "{" << error_kind_name(e.kind) << ", \"" << e.message << "\"}";
}

}  // namespace velloran
