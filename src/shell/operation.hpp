// What a plugin is: operations by name that pages call through the gate.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <string>

#include "commands/invocation.hpp"
#include "shell/call_reply.hpp"
#include "util/json.hpp"

namespace velloran {

class Shell;
struct ShellWindow;

struct OpCall {
  std::string name;  // "plugin:dialog|open"
  Arguments args;
  ShellWindow* window = nullptr;  // the calling window
  Shell* shell = nullptr;
  CallReply reply;
};
using Operation = std::function<void(OpCall&&)>;
using Operations = std::map<std::string, Operation, std::less<>>;

// A plugin: its operations by name, a script that runs at the start of every
// page, and its set-up with its configuration section (null when the
// configuration has none).
struct Plugin {
  std::string name;
  Operations operations;
  std::string page_script;
  std::function<std::expected<void, std::string>(Shell&, const Json* section)> init;
};

}  // namespace velloran
