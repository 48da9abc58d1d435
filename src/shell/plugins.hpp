// The shell's plugins: the built-in core families and the four plugins the
// application registers, and what their operations share.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/args.hpp"
#include "shell/shell.hpp"

namespace velloran {

// What an operation that answers at once gives: the reply value, or the
// message it is refused with.
using OpResult = std::expected<Json, std::string>;

// app, event, path, window, webview, resources, image, menu, tray.
std::vector<Plugin> core_plugins();

// The core families that have operations here, one file each.
Plugin app_plugin();
Plugin event_plugin();
Plugin path_plugin();
Plugin window_plugin();
Plugin webview_plugin();
Plugin resources_plugin();

Plugin dialog_plugin();

struct OpenerOptions {
  // Take over clicks on links that ask for a new window (target "_blank",
  // Ctrl or Shift) and open them with the system's handler.
  bool intercept_links = false;
};
Plugin opener_plugin(OpenerOptions options = {});

Plugin updater_plugin();
Plugin process_plugin();

// An operation that answers at once with what `f` gives.
Operation immediate(std::function<OpResult(OpCall&)> f);
// An operation that passes the gate but that this shell does not provide.
Operation unsupported();
// Its message.
std::string unsupported_operation(std::string_view name);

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

// A target is a label, or {"kind": ..., "label": ...}; none (empty) means any.
std::string target_label(const Json& target);
// The calling window, or the one the arguments name by "label".
ShellWindow* target_window(const OpCall& call);

// ---- window geometry, shared by the window and webview families ----
// A query of the window the arguments name, or of the calling one.
Operation window_query(std::function<Json(ShellWindow&)> f);
int scale_of(ShellWindow& w);
Json size_json(int width, int height);
Json position_json(int x, int y);

}  // namespace velloran
