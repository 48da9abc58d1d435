// The app family: the application's name, version and identifier, and this
// shell's version and abilities.
#include "shell/plugins.hpp"

namespace velloran {
namespace {

// The version of this shell, which pages may ask for beside the
// application's own.
constexpr std::string_view kShellVersion = "1.0.0";

}  // namespace

Plugin app_plugin() {
  Operations ops;
  ops["version"] = immediate([](OpCall& c) -> OpResult { return c.shell->context().package.version.to_string(); });
  ops["name"] = immediate([](OpCall& c) -> OpResult { return c.shell->context().package.name; });
  ops["identifier"] = immediate([](OpCall& c) -> OpResult { return c.shell->context().config.identifier; });
  ops["webshell_version"] = immediate([](OpCall&) -> OpResult { return kShellVersion; });
  // The package is the bare executable: no installer format to name.
  ops["bundle_type"] = immediate([](OpCall&) -> OpResult { return nullptr; });
  ops["supports_multiple_windows"] = immediate([](OpCall&) -> OpResult { return true; });
  // Listeners for the plugins' own page events. No plugin of this shell
  // sends such events; registering still succeeds.
  ops["register_listener"] = immediate([](OpCall& c) -> OpResult {
    OpArgs a(c);
    auto event = a.text("event");
    if (!event) return std::unexpected(event.error());
    auto handler = a.optional_count("handler");
    if (!handler) return std::unexpected(handler.error());
    return nullptr;
  });
  ops["remove_listener"] = immediate([](OpCall& c) -> OpResult {
    auto event = OpArgs(c).text("event");
    if (!event) return std::unexpected(event.error());
    return nullptr;
  });
  return Plugin{"app", std::move(ops), {}, {}};
}

}  // namespace velloran
