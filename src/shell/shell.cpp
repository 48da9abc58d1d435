// The shell object: its windows, its loop, and what it lends its plugins.
#include "shell/shell.hpp"

#include <algorithm>

#include "shell/events.hpp"
#include "shell/shell_internals.hpp"
#include "system/app_paths.hpp"

namespace velloran {
namespace {

// The running executable's path, read once: after an update has renamed a
// new file into place, /proc/self/exe names the old, deleted one.
std::filesystem::path running_executable() {
  // The error_code overload reports a failed read through ec instead of throwing; the caller then
  // gets an empty path.
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

// What the program's own commands see of the application.
class ShellApp final : public AppHandle {
 public:
  // Shares the shell's event hub. The folder overrides are the ShellOptions seams; when one is
  // unset, the platform default is asked for on each call.
  ShellApp(std::shared_ptr<EventHub> events, std::optional<std::filesystem::path> data,
           std::optional<std::filesystem::path> resources)
      : events_(std::move(events)), data_(std::move(data)), resources_(std::move(resources)) {}

  void emit(std::string_view event, std::string payload) override {
    events_->emit(std::string(event), std::move(payload));
  }
  void take_batch(std::string_view event, EventBatch& batch) override {
    events_->emit_batch(std::string(event), batch);
  }
  std::expected<std::filesystem::path, std::string> resource_dir() const override {
    if (resources_) return *resources_;
    return default_resource_dir();
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    if (data_) return *data_;
    return default_app_data_dir();
  }

 private:
  std::shared_ptr<EventHub> events_;
  std::optional<std::filesystem::path> data_;
  std::optional<std::filesystem::path> resources_;
};

}  // namespace

// `in_->app` is built before anything can ask for folders, and the executable path is fixed here,
// once, for the shell's whole life.
Shell::Shell(AppContext context, ShellOptions options)
    : context_(std::move(context)),
      options_(std::move(options)),
      events_(std::make_shared<EventHub>()),
      in_(std::make_unique<Internals>()) {
  in_->app = std::make_shared<ShellApp>(events_, options_.data_dir, options_.resource_dir);
  in_->executable = options_.executable.value_or(running_executable());
}

// tearing_down must be set before any widget is destroyed. Each gtk_widget_destroy fires
// on_destroy, which then returns at once, so windows_ is not erased while being iterated and quit
// is not called. The web context is released only after every view is gone.
Shell::~Shell() {
  in_->tearing_down = true;
  for (const auto& w : windows_) {
    events_->detach(w->view_id);
    gtk_widget_destroy(GTK_WIDGET(w->gtk));
  }
  windows_.clear();
  in_->web_context.reset();
}

// Linear search by label; gives the first match, or nullptr when no window has the label.
ShellWindow* Shell::window(std::string_view label) const {
  for (const auto& w : windows_) {
    if (w->label == label) return w.get();
  }
  return nullptr;
}

std::filesystem::path Shell::executable() const { return in_->executable; }
std::expected<std::filesystem::path, std::string> Shell::app_data_dir() const { return in_->app->app_data_dir(); }
std::expected<std::filesystem::path, std::string> Shell::resource_dir() const { return in_->app->resource_dir(); }

MainThread Shell::main_thread() const { return MainThread(in_->alive); }

// With no window, nothing would ever end gtk_main, so the stored exit code is returned without
// entering the loop.
int Shell::run() {
  if (windows_.empty()) return exit_code_;
  in_->in_loop = true;
  gtk_main();
  in_->in_loop = false;
  return exit_code_;
}

// The code is always recorded; gtk_main_quit is called only while run() has the loop going.
void Shell::quit(int code) {
  exit_code_ = code;
  if (in_->in_loop) gtk_main_quit();
}

// The binding is owned by Internals::bindings and outlives its window, so it can still be read
// here after the ShellWindow is erased.
void Shell::Internals::on_destroy(GtkWidget*, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  Shell& shell = *b->shell;
  if (shell.in_->tearing_down) return;
  shell.events_->detach(b->window->view_id);
  std::erase_if(shell.windows_, [&](const auto& w) { return w.get() == b->window; });
  // Closing the last window ends the application.
  if (shell.windows_.empty()) shell.quit(0);
}

// WEBKIT_LOAD_COMMITTED is the point at which the view has switched to the new page.
void Shell::Internals::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  // The page's callbacks went with the old page.
  if (event == WEBKIT_LOAD_COMMITTED) b->shell->events_->page_changed(b->window->view_id);
}

}  // namespace velloran
