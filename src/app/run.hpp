// Start-up: the shell with its four plugins and the command handler, the
// application context built on a thread of its own, then the GTK loop.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/shell.hpp"

namespace velloran {

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Runs the application and ends the process: 0 when the window closes, 101
// when start-up fails (with the reason on standard error).
[[noreturn]] void run();

// What tests and benchmarks may change; the application uses the defaults.
struct RunOptions {
  std::function<std::expected<AppContext, std::string>(UiAssetSet)> build_context;
  std::size_t context_stack_bytes = kContextStackBytes;
  std::function<void(AppContext&)> adjust_context;
  ShellOptions shell;
};

// `run` without ending the process: the exit code.
int run_application(RunOptions options);

// The shell's builder as `run` sets it up: the dialog, opener (with link
// interception), updater and process plugins, and the command dispatcher.
ShellBuilder application_builder(ShellOptions options = {});

// The shell as `run` builds it, with the plugins and the command handler,
// not yet running its loop.
std::expected<std::unique_ptr<Shell>, std::string> build_application(AppContext context, ShellOptions options = {});

// Builds the context on the context thread and waits for it; the error is
// the text `run` writes before exiting with 101.
std::expected<AppContext, std::string> build_context_on_thread(const RunOptions& options);

}  // namespace velloran
