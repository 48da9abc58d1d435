// Runs the application's shell in the test process, in a real window on the
// test run's X display, with a temporary data folder, and drives its page.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "shell/shell.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace velloran::testing {

struct FixtureOptions {
  std::function<void(AppContext&)> adjust_context;
  ShellOptions shell;
  // Builds the shell with this command handler instead of the dispatcher.
  CommandHandler handler = nullptr;
};

class ShellFixture {
 public:
  explicit ShellFixture(FixtureOptions options = {});
  ~ShellFixture();

  Shell& shell() { return *shell_; }
  ShellWindow& main() { return *shell_->windows().front(); }
  WebKitWebView* view() { return main().view; }
  const std::filesystem::path& data_dir() const { return data_.path(); }

  // Runs the GTK loop until `done` holds or the time is up.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Lets the loop run for a while.
  void pump(std::chrono::milliseconds time);
  // Waits until the page has finished loading.
  bool wait_loaded();
  // Runs the body of an async function in the page and returns what it
  // returns, as JSON (undefined becomes null).
  Json js(const std::string& body);
  // Awaits a promise expression: {"ok": value} or {"error": error}.
  Json outcome(const std::string& promise);
  // `outcome` of window.__VELLORAN_INTERNALS__.invoke(name, args).
  Json invoke(const std::string& name, const Json& args = Json::object());

 private:
  TempDir data_;
  std::unique_ptr<Shell> shell_;
};

// What `outcome` gives for a value the call answered or rejected with.
inline Json ok(const Json& v) { return Json{{"ok", v}}; }
inline Json error(const Json& v) { return Json{{"error", v}}; }

// The top-level windows other than the application's own, such as dialogs.
std::vector<GtkWindow*> dialogs(const ShellFixture& fixture);

}  // namespace velloran::testing
