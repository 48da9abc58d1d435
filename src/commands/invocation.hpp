// One call of a command as the shell (or the headless driver) hands it over.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "commands/app_handle.hpp"
#include "util/json.hpp"

namespace velloran {

// The arguments of a call: a JSON value, normally an object, or a raw byte
// payload that the page sent instead of JSON.
struct RawBytes {
  std::string bytes;
};
using Arguments = std::variant<ParsedJson, RawBytes>;

// The one outcome of a call: a reply value or an error value, as JSON text.
struct Outcome {
  bool ok = false;
  std::string json;
};

// Delivers the outcome to the caller; called exactly once, from any thread.
using Responder = std::move_only_function<void(Outcome)>;

struct Invocation {
  std::string command;
  Arguments args;
  std::shared_ptr<AppHandle> app;
  Responder respond;
};

}  // namespace velloran
