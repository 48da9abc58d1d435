// The classified failure of the data connectors and the decision service:
// {"kind", "message"} on the wire. Every other command fails with a plain
// message.
#pragma once

#include <string>
#include <string_view>

#include "util/json.hpp"

namespace velloran {

enum class ErrorKind { config, connect, dns, tls, timeout, aborted, unknown };

std::string_view error_kind_name(ErrorKind kind);

struct CommandError {
  ErrorKind kind;
  std::string message;

  bool operator==(const CommandError&) const = default;
};

// A request or configuration that the command refused.
CommandError config_error(std::string message);
CommandError config_error_text(std::string_view message);

OrderedJson to_reply(const CommandError& error);

}  // namespace velloran
