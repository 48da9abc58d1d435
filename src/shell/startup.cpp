// Start-up: GTK and libsodium, the plugins and their set-up, the web context,
// then a view and a window for every window the configuration creates.
#include <fmt/format.h>
#include <sodium.h>

#include "shell/events.hpp"
#include "shell/plugins.hpp"
#include "shell/scheme_handler.hpp"
#include "shell/shell_internals.hpp"
#include "shell/web_view.hpp"
#include "shell/window.hpp"

namespace velloran {
namespace {

constexpr std::string_view kNoDisplay = "failed to initialise GTK: no display could be opened";

}  // namespace

ShellBuilder& ShellBuilder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

ShellBuilder& ShellBuilder::invoke_handler(CommandHandler handler) {
  handler_ = handler;
  return *this;
}

ShellBuilder& ShellBuilder::options(ShellOptions options) {
  options_ = std::move(options);
  return *this;
}

std::expected<std::unique_ptr<Shell>, std::string> ShellBuilder::build(AppContext context) {
  mark_main_thread();
  if (sodium_init() < 0) return std::unexpected(std::string("failed to initialise libsodium"));
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string(kNoDisplay));
  choose_renderer();

  std::unique_ptr<Shell> shell(new Shell(std::move(context), std::move(options_)));
  Shell& s = *shell;
  s.handler_ = handler_;
  s.plugins_ = core_plugins();
  for (Plugin& p : plugins_) s.plugins_.push_back(std::move(p));
  plugins_.clear();
  for (const Plugin& p : s.plugins_) {
    if (!p.init) continue;
    const Json& sections = s.context_.config.plugins;
    const auto section = sections.is_object() ? sections.find(p.name) : sections.end();
    auto ok = p.init(s, sections.is_object() && section != sections.end() ? &*section : nullptr);
    if (!ok) return std::unexpected(fmt::format("failed to initialise plugin `{}`: {}", p.name, ok.error()));
  }

  // The web view's storage lives in the application's data folder.
  auto data_dir = s.app_data_dir();
  if (!data_dir) return std::unexpected(fmt::format("no data folder for the web view: {}", data_dir.error()));
  s.in_->web_context = new_web_context(*data_dir);
  register_app_scheme(s.in_->web_context.get(), s.context_.assets);

  // Each view starts loading before anything else is done for its window:
  // the load starts WebKit's processes, whose start-up is the longest part
  // of the application's, and the rest (the theme, the windows) runs on this
  // thread meanwhile.
  std::vector<glib::ObjectPtr<WebKitWebView>> views;  // until their windows take them
  for (const WindowSettings& settings : s.context_.config.windows) {
    if (!settings.create) continue;
    auto w = std::make_unique<ShellWindow>();
    w->label = settings.label;
    w->settings = &settings;
    w->view_id = s.in_->next_view_id++;
    auto binding = std::make_unique<Shell::Internals::Binding>(Shell::Internals::Binding{&s, w.get()});
    const ViewSignals signals{G_CALLBACK(&Shell::Internals::on_message), G_CALLBACK(&Shell::Internals::on_load_changed),
                              binding.get()};
    views.push_back(new_web_view(s.in_->web_context.get(), settings, s.in_->token, s.plugins_, signals));
    w->view = views.back().get();
    s.events_->attach(w->view_id, w->view, w->label);
    if (s.options_.on_webview) s.options_.on_webview(w->view);
    webkit_web_view_load_uri(w->view, app_page_url(settings.url).c_str());
    s.in_->bindings.push_back(std::move(binding));
    s.windows_.push_back(std::move(w));
  }

  apply_theme_hint(s.context_.config.windows);
  for (std::size_t i = 0; i < s.windows_.size(); ++i) {
    ShellWindow& w = *s.windows_[i];
    w.gtk = open_window(*w.settings, s.context_.default_window_icon, std::move(views[i]),
                        G_CALLBACK(&Shell::Internals::on_destroy), s.in_->bindings[i].get());
  }
  return shell;
}

std::expected<int, std::string> ShellBuilder::run(AppContext context) {
  auto shell = build(std::move(context));
  if (!shell) return std::unexpected(std::move(shell.error()));
  return (*shell)->run();
}

}  // namespace velloran
