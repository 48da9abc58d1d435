// Start-up: libsodium, the data folder (made when missing, and checked to be
// one that no other user can change, and writable), GTK, the plugins and
// their set-up, the web context, then a view and a window for every window
// the configuration creates.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <sodium.h>

#include "shell/events.hpp"
#include "shell/plugins.hpp"
#include "shell/scheme_handler.hpp"
#include "shell/shell_internals.hpp"
#include "shell/web_view.hpp"
#include "shell/window.hpp"
#include "util/os_error.hpp"
#include "util/private_files.hpp"
#include "util/unique_fd.hpp"

namespace velloran {
namespace {

constexpr std::string_view kNoDisplay = "failed to initialise GTK: no display could be opened";

namespace fs = std::filesystem;

// Whether a file can be made and written in the folder: an unwritable folder
// or a full disk would have the web view keep nothing of the user's library.
std::expected<void, std::string> check_writable(const fs::path& folder) {
  std::string probe = (folder / ".write-check-XXXXXX").string();
  const UniqueFd fd(::mkostemp(probe.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(last_os_error_text());
  const std::string block(4096, '\0');
  std::expected<void, std::string> result;
  const ssize_t n = ::write(fd.get(), block.data(), block.size());
  if (n < 0 || ::fsync(fd.get()) != 0) {
    result = std::unexpected(last_os_error_text());
  } else if (static_cast<std::size_t>(n) != block.size()) {
    result = std::unexpected(os_error_text(ENOSPC));
  }
  ::unlink(probe.c_str());
  return result;
}

// The data folder, made private when missing, one that no other user can
// change (the rule of private_files.hpp, as for the Ollama install's data
// folder: the user's library must not lie where someone else could replace
// it), and writable. Given as it was checked, without links, so that a link
// on the way that someone re-points later leads the web view nowhere new.
std::expected<fs::path, std::string> usable_data_folder(const Shell& shell) {
  auto folder = shell.app_data_dir();
  if (!folder) return std::unexpected(fmt::format("the data folder cannot be found: {}", folder.error()));
  auto cannot_use = [&](std::string_view why) {
    return std::unexpected(fmt::format("the data folder {} cannot be used: {}", folder->string(), why));
  };
  if (auto made = make_private_folders(*folder); !made) return cannot_use(made.error());
  auto checked = open_unchangeable_folder(*folder, StickyFolder::shared);
  if (!checked) return cannot_use(checked.error());
  if (auto writable = check_writable(checked->path); !writable) return cannot_use(writable.error());
  return std::move(checked->path);
}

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
  std::unique_ptr<Shell> shell(new Shell(std::move(context), std::move(options_)));
  Shell& s = *shell;
  // The web view keeps the user's whole library in the data folder: an
  // application that could keep nothing does not start.
  auto data_dir = usable_data_folder(s);
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string(kNoDisplay));
  choose_renderer();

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
