// The shell's plugins: the built-in core families and the four plugins the
// application registers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/args.hpp"
#include "shell/shell.hpp"

namespace velloran {

// app, event, path, window, webview, resources, image, menu, tray.
std::vector<Plugin> core_plugins();

Plugin dialog_plugin();

struct OpenerOptions {
  // Take over clicks on links that ask for a new window (target "_blank",
  // Ctrl or Shift) and open them with the system's handler.
  bool intercept_links = false;
};
Plugin opener_plugin(OpenerOptions options = {});

Plugin updater_plugin();
Plugin process_plugin();

// Reading an operation's arguments by key, with the same error texts as the
// program's own commands.
class OpArgs : public ArgReader {
 public:
  explicit OpArgs(const OpCall& call) : ArgReader(call.name, call.args), call_(call) {}
  std::expected<std::optional<bool>, std::string> optional_bool(std::string_view key) const;
  // The member, or null when absent (or when the arguments are no object).
  const Json& member(std::string_view key) const;
  // "invalid args `key` for command `name`: detail".
  std::string error(std::string_view key, std::string_view detail) const;

 private:
  const OpCall& call_;
};

// The calling window, or the one the arguments name by "label".
ShellWindow* target_window(const OpCall& call);

}  // namespace velloran
