// Our web-view application shell on GTK 3 and WebKitGTK: one GTK window per
// configured window, each with a web view that shows the embedded user
// interface from the application's own URI scheme. Pages call the shell's
// operations and the program's own commands through the bridge script; the
// call gate admits them by the access table of the application context.
//
// Everything here runs on the main thread (the GTK loop) unless a comment
// says otherwise.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "commands/invocation.hpp"
#include "shell/call_reply.hpp"
#include "shell/config.hpp"
#include "shell/main_thread.hpp"
#include "shell/operation.hpp"
#include "shell/resource_table.hpp"

namespace velloran {

class Shell;
class EventHub;

// Seams for tests and benchmarks. The application passes none of these, so
// its behaviour depends on nothing outside the compiled-in configuration.
struct ShellOptions {
  // The executable that the updater replaces and a restart starts; by
  // default the running one.
  std::optional<std::filesystem::path> executable;
  // The application's data folder (the web view keeps its storage below it)
  // and resource folder; by default the platform's folders.
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> resource_dir;
  // Called instead of relaunching the process.
  std::function<void()> restart;
  // The largest call a page may send (64 MiB by default).
  std::optional<std::size_t> max_call_bytes;
  // Called for each web view before it loads its first page.
  std::function<void(WebKitWebView*)> on_webview;
};

// One configured window: its GTK window and the web view that fills it.
struct ShellWindow {
  std::string label;
  const WindowSettings* settings = nullptr;
  GtkWindow* gtk = nullptr;
  WebKitWebView* view = nullptr;
  std::uint64_t view_id = 0;
};

// Handles a call of one of the program's own commands; false when the name
// is none of them, with the invocation left unanswered.
using CommandHandler = bool (*)(Invocation&&);

class ShellBuilder {
 public:
  ShellBuilder& plugin(Plugin plugin);
  ShellBuilder& invoke_handler(CommandHandler handler);
  ShellBuilder& options(ShellOptions options);

  // Builds the application: the GTK loop's display, the built-in and the
  // registered plugins, the web context and every window whose create flag
  // is set. The error is the shell's description of what failed.
  std::expected<std::unique_ptr<Shell>, std::string> build(AppContext context);
  // Builds, then runs the loop until the last window closes; the exit code.
  std::expected<int, std::string> run(AppContext context);

 private:
  std::vector<Plugin> plugins_;
  CommandHandler handler_ = nullptr;
  ShellOptions options_;
};

class Shell {
 public:
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const AppContext& context() const { return context_; }
  const ShellOptions& options() const { return options_; }
  const std::vector<std::unique_ptr<ShellWindow>>& windows() const { return windows_; }
  ShellWindow* window(std::string_view label) const;
  ResourceTable& resources() { return resources_; }
  EventHub& events() { return *events_; }

  // The executable the process runs from (for updates and restarts).
  std::filesystem::path executable() const;
  std::expected<std::filesystem::path, std::string> app_data_dir() const;
  std::expected<std::filesystem::path, std::string> resource_dir() const;

  // The way back to this thread for work done on a worker that must answer
  // the page.
  MainThread main_thread() const;

  // Runs the GTK loop until the last window closes or `quit` is called.
  int run();
  void quit(int code = 0);
  bool running() const { return !windows_.empty(); }

 private:
  friend class ShellBuilder;
  struct Internals;
  Shell(AppContext context, ShellOptions options);

  AppContext context_;
  ShellOptions options_;
  std::vector<Plugin> plugins_;
  CommandHandler handler_ = nullptr;
  std::vector<std::unique_ptr<ShellWindow>> windows_;
  ResourceTable resources_;
  std::shared_ptr<EventHub> events_;
  std::unique_ptr<Internals> in_;
  int exit_code_ = 0;
};

}  // namespace velloran
