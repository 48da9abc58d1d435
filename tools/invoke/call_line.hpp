// One input line of the headless driver,
//   {"id": any, "command": name, "args": any (optional)}
// or with "bytes": base64 in place of "args" for a raw byte payload.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "commands/invocation.hpp"

namespace velloran {

struct CallLine {
  std::string id;  // the id as JSON text, "null" when absent
  std::string command;
  Arguments args;
};

// A line that is no call: the id it named (JSON text, "null" when none could
// be read, also from a line that is not JSON as a whole) and the message of
// its error line.
struct MalformedCallLine {
  std::string id;
  std::string message;
};

std::expected<CallLine, MalformedCallLine> decode_call_line(std::string_view line);

}  // namespace velloran
