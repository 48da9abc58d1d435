// The process plugin: relaunching the application (and ending it, which no
// grant opens to the page).
#include <fmt/format.h>

#include "glib/handles.hpp"
#include "shell/plugins.hpp"

namespace velloran {
namespace {

constexpr std::string_view kRestartFailed = "Failed to restart the application: {}";

void restart(OpCall&& call) {
  Shell& shell = *call.shell;
  if (shell.options().restart) {
    call.reply.resolve(nullptr);
    shell.options().restart();
    return;
  }
  // A new process of the executable as it is on disk now (after an update,
  // the new version), then this one ends.
  const std::string exe = shell.executable().string();
  const char* argv[] = {exe.c_str(), nullptr};
  GError* raw_error = nullptr;
  const bool started = !exe.empty() && g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT,
                                                     nullptr, nullptr, nullptr, &raw_error);
  const glib::ErrorPtr error(raw_error);
  if (!started) {
    return call.reply.reject(fmt::format(fmt::runtime(kRestartFailed), error ? error->message : "unknown executable"));
  }
  call.reply.resolve(nullptr);
  shell.quit(0);
}

void exit_process(OpCall&& call) {
  auto code = OpArgs(call).optional_count("code");
  if (!code) return call.reply.reject(code.error());
  call.reply.resolve(nullptr);
  call.shell->quit(static_cast<int>(code->value_or(0) & 0xff));
}

}  // namespace

Plugin process_plugin() {
  Plugin p{"process", {}, {}, {}};
  p.operations["restart"] = restart;
  p.operations["exit"] = exit_process;
  return p;
}

}  // namespace velloran
