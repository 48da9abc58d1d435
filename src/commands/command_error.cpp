/*
 * Turns a classified failure into its wire form. error_kind_name gives each ErrorKind its
 * lower-case name, the config_error helpers build the refused-request kind, and to_reply writes
 * the {"kind", "message"} object.
 */
#include "commands/command_error.hpp"

#include <utility>

namespace velloran {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::config: return "config";
    case ErrorKind::connect: return "connect";
    case ErrorKind::dns: return "dns";
    case ErrorKind::tls: return "tls";
    case ErrorKind::timeout: return "timeout";
    case ErrorKind::aborted: return "aborted";
    case ErrorKind::unknown: return "unknown";
  }
  // This is reached only for a value outside the enumerators, such as one cast from an integer,
  // which then reads as unknown.
  return "unknown";
}

CommandError config_error(std::string message) { return CommandError{ErrorKind::config, std::move(message)}; }

CommandError config_error_text(std::string_view message) {
  return CommandError{ErrorKind::config, std::string(message)};
}

OrderedJson to_reply(const CommandError& error) {
  OrderedJson out = OrderedJson::object();
  out["kind"] = error_kind_name(error.kind);
  out["message"] = error.message;
  return out;
}

}  // namespace velloran
