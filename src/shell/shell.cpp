#include "shell/shell.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <sodium.h>

#include "commands/command_lane.hpp"
#include "commands/dispatch.hpp"
#include "commands/reply.hpp"
#include "shell/bridge_script.hpp"
#include "shell/events.hpp"
#include "shell/plugins.hpp"
#include "system/app_paths.hpp"
#include "util/base64.hpp"

namespace velloran {
namespace {

// The largest call a page may send; bigger ones are refused before parsing.
constexpr std::size_t kMaxCallBytes = 64 * 1024 * 1024;

constexpr std::string_view kMalformedCall = "Malformed call: {}";
constexpr std::string_view kCallTooLarge = "Call refused: its {} bytes exceed the limit of {} bytes.";
constexpr std::string_view kNoDisplay = "failed to initialise GTK: no display could be opened";

std::thread::id g_main_thread;

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// Runs the task from the GTK loop, on the main thread.
void post_to_main(Task task) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer t) -> gboolean {
        (*static_cast<Task*>(t))();
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(task)), [](gpointer t) { delete static_cast<Task*>(t); });
}

// The answer to one of the program's own commands. Commands answer from the
// command lane or a worker, and the web view is the main thread's: the
// answer is normally posted to the GTK loop. A command that answers within a
// moment is answered straight from the call instead, which spares the page
// a second trip through the loop; the wait is far shorter than a frame, so
// a command that takes longer still never holds the window.
class QuickAnswer : public std::enable_shared_from_this<QuickAnswer> {
 public:
  static constexpr auto kWait = std::chrono::microseconds(200);

  explicit QuickAnswer(CallReply reply) : reply_(std::move(reply)) {}

  // From any thread, once.
  void deliver(Outcome outcome) {
    if (on_main_thread()) return send(reply_, outcome);
    {
      std::lock_guard lock(mutex_);
      if (waiting_) {
        outcome_ = std::move(outcome);
        ready_.store(true, std::memory_order_release);
        return;
      }
    }
    post_to_main([this_ = shared_from_this(), outcome = std::move(outcome)]() { send(this_->reply_, outcome); });
  }

  // On the main thread, right after the call was handed over.
  void await_briefly() {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (!ready_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
    }
    stop_waiting();
  }

  // The answer goes through the GTK loop, unless it has come already.
  void stop_waiting() {
    std::unique_lock lock(mutex_);
    waiting_ = false;
    if (!outcome_) return;  // it will be posted
    const Outcome outcome = std::move(*outcome_);
    outcome_.reset();
    lock.unlock();
    send(reply_, outcome);
  }

 private:
  static void send(CallReply& reply, const Outcome& outcome) {
    outcome.ok ? reply.resolve_json(outcome.json) : reply.reject_json(outcome.json);
  }
  CallReply reply_;
  std::mutex mutex_;
  bool waiting_ = true;
  std::optional<Outcome> outcome_;
  std::atomic<bool> ready_{false};
};

std::string app_origin() { return fmt::format("{}://{}", kAppScheme, kAppHost); }

bool is_app_page(const char* uri) {
  const std::string prefix = app_origin() + "/";
  return uri != nullptr && std::string_view(uri).starts_with(prefix);
}

// WebKitGTK's DMA-BUF renderer needs a DRM render node; on an X display
// without one (a machine with no GPU, Xvfb) it shows nothing, so the web view
// is told to use its other renderer there. Must run before the first web view.
void choose_renderer() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return;
  }
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

std::string random_token() {
  unsigned char bytes[24];
  randombytes_buf(bytes, sizeof bytes);
  std::string out;
  for (const unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The running executable's path, read once: after an update has renamed a
// new file into place, /proc/self/exe names the old, deleted one.
std::filesystem::path running_executable() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

class ShellApp final : public AppHandle {
 public:
  ShellApp(std::shared_ptr<EventHub> events, std::optional<std::filesystem::path> data,
           std::optional<std::filesystem::path> resources)
      : events_(std::move(events)), data_(std::move(data)), resources_(std::move(resources)) {}

  void emit(std::string_view event, std::string payload) override { events_->emit(std::string(event), std::move(payload)); }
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

// ---- replies -----------------------------------------------------------------

CallReply::CallReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
CallReply::CallReply(CallReply&& other) noexcept
    : reply_(std::exchange(other.reply_, nullptr)), context_(std::exchange(other.context_, nullptr)) {}
CallReply& CallReply::operator=(CallReply&& other) noexcept {
  if (this != &other) {
    release();
    reply_ = std::exchange(other.reply_, nullptr);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}
CallReply::~CallReply() { release(); }

void CallReply::release() {
  if (reply_ != nullptr) webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
  if (context_ != nullptr) g_object_unref(std::exchange(context_, nullptr));
}

void CallReply::send(char tag, std::string_view json) {
  if (reply_ == nullptr) return;
  std::string text;
  text.reserve(json.size() + 1);
  text += tag;
  text += json;
  JSCValue* value = jsc_value_new_string(context_, text.c_str());
  webkit_script_message_reply_return_value(reply_, value);
  g_object_unref(value);
  release();
}

void CallReply::resolve_json(std::string_view json) { send('1', json); }
void CallReply::reject_json(std::string_view json) { send('0', json); }
void CallReply::resolve(const Json& value) { send('1', write_json(value)); }
void CallReply::reject(std::string_view message) { send('0', write_json(Json(message))); }

std::string unsupported_operation(std::string_view name) {
  return fmt::format("{} is not available in the Linux shell.", name);
}

// ---- resources -----------------------------------------------------------------

std::uint32_t ResourceTable::add(std::shared_ptr<void> resource) {
  const std::uint32_t rid = next_++;
  items_.emplace(rid, std::move(resource));
  return rid;
}

bool ResourceTable::close(std::uint32_t rid) { return items_.erase(rid) > 0; }

// ---- the shell -------------------------------------------------------------------

struct Shell::Internals {
  std::string token = random_token();
  // Expires with the shell: what workers post after that is dropped.
  std::shared_ptr<void> alive = std::make_shared<int>(0);
  WebKitWebContext* web_context = nullptr;
  std::shared_ptr<ShellApp> app;
  std::filesystem::path executable;
  bool in_loop = false;
  bool tearing_down = false;
  std::uint64_t next_view_id = 1;

  struct Binding {
    Shell* shell;
    ShellWindow* window;
  };
  std::vector<std::unique_ptr<Binding>> bindings;

  static void on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static void serve(WebKitURISchemeRequest* request, gpointer data);
};

Shell::Shell(AppContext context, ShellOptions options)
    : context_(std::move(context)),
      options_(std::move(options)),
      events_(std::make_shared<EventHub>()),
      in_(std::make_unique<Internals>()) {
  in_->app = std::make_shared<ShellApp>(events_, options_.data_dir, options_.resource_dir);
  in_->executable = options_.executable.value_or(running_executable());
}

Shell::~Shell() {
  in_->tearing_down = true;
  for (const auto& w : windows_) {
    events_->detach(w->view_id);
    gtk_widget_destroy(GTK_WIDGET(w->gtk));
  }
  windows_.clear();
  if (in_->web_context != nullptr) g_object_unref(in_->web_context);
}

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

void MainThread::post(Task task) const {
  post_to_main([alive = alive_, task = std::move(task)]() mutable {
    if (!alive.expired()) task();
  });
}

int Shell::run() {
  if (windows_.empty()) return exit_code_;
  in_->in_loop = true;
  gtk_main();
  in_->in_loop = false;
  return exit_code_;
}

void Shell::quit(int code) {
  exit_code_ = code;
  if (in_->in_loop) gtk_main_quit();
}

void Shell::Internals::on_destroy(GtkWidget*, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  Shell& shell = *b->shell;
  if (shell.in_->tearing_down) return;
  shell.events_->detach(b->window->view_id);
  std::erase_if(shell.windows_, [&](const auto& w) { return w.get() == b->window; });
  // Closing the last window ends the application.
  if (shell.windows_.empty()) shell.quit(0);
}

void Shell::Internals::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  // The page's callbacks went with the old page.
  if (event == WEBKIT_LOAD_COMMITTED) b->shell->events_->page_changed(b->window->view_id);
}

// ---- serving the embedded interface -----------------------------------------------

void Shell::Internals::serve(WebKitURISchemeRequest* request, gpointer data) {
  const Shell& shell = *static_cast<Shell*>(data);
  auto fail = [&](GIOErrorEnum code, const std::string& message) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  };
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr || g_strcmp0(g_uri_get_host(parsed), kAppHost.data()) != 0) {
    if (parsed != nullptr) g_uri_unref(parsed);
    return fail(G_IO_ERROR_NOT_FOUND, fmt::format("{} is not an address of the application", uri));
  }
  char* path = g_uri_unescape_string(g_uri_get_path(parsed), nullptr);
  g_uri_unref(parsed);
  if (path == nullptr) return fail(G_IO_ERROR_INVALID_ARGUMENT, fmt::format("{} has an invalid path", uri));
  const std::optional<std::string_view> asset = shell.context_.assets.resolve(path);
  g_free(path);
  std::optional<std::string> bytes;
  if (asset) {
    if (const auto stored = shell.context_.assets.stored(*asset)) bytes = decompress_asset(*stored);
  }
  if (!bytes) return fail(G_IO_ERROR_NOT_FOUND, fmt::format("{} is not part of the application", uri));

  const std::size_t size = bytes->size();
  auto* owned = new std::string(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer s) { delete static_cast<std::string*>(s); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  const std::string type(content_type_for(*asset));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ---- the page's calls --------------------------------------------------------------

void Shell::Internals::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* message_reply,
                                  gpointer data) {
  auto* b = static_cast<Binding*>(data);
  Shell& shell = *b->shell;
  ShellWindow& window = *b->window;
  CallReply reply(message_reply, jsc_value_get_context(value));
  auto malformed = [&](std::string_view detail) { reply.reject(fmt::format(fmt::runtime(kMalformedCall), detail)); };

  if (!jsc_value_is_string(value)) return malformed("expected the JSON text of a call");
  char* raw = jsc_value_to_string(value);
  const std::string_view text(raw);
  const std::size_t limit = shell.options_.max_call_bytes.value_or(kMaxCallBytes);
  if (text.size() > limit) {
    const std::size_t size = text.size();
    g_free(raw);
    return reply.reject(fmt::format(fmt::runtime(kCallTooLarge), size, limit));
  }
  auto doc = parse_json(text);
  g_free(raw);
  if (!doc) return malformed(doc.error());
  if (!doc->value.is_object()) return malformed("expected a JSON object");
  const Json& call = doc->value;
  const auto name_it = call.find("c");
  if (name_it == call.end() || !name_it->is_string()) return malformed("the command name is missing");
  std::string name = name_it->get<std::string>();
  const auto token = call.find("t");
  // A call is local only from the application's own pages: the token is
  // given to them alone, and the view must still show one of them.
  const std::string& ours = shell.in_->token;
  const bool token_ok = token != call.end() && token->is_string() &&
                        token->get_ref<const std::string&>().size() == ours.size() &&
                        sodium_memcmp(token->get_ref<const std::string&>().data(), ours.data(), ours.size()) == 0;
  const bool local = token_ok && is_app_page(webkit_web_view_get_uri(window.view));
  const CallOrigin origin = local ? CallOrigin::local : CallOrigin::remote;

  Arguments args;
  if (const auto bytes = call.find("b"); bytes != call.end()) {
    auto decoded = bytes->is_string() ? decode_base64_strict(bytes->get_ref<const std::string&>()) : std::nullopt;
    if (!decoded) return malformed("the byte payload is not base64 text");
    args = RawBytes{std::move(*decoded)};
  } else {
    args = take_member(std::move(*doc), "a");
  }

  const AccessTable& table = shell.context_.access;
  if (name.starts_with("plugin:")) {
    if (!has_access(table, name, origin, window.label, window.label)) return reply.reject(not_allowed_by_acl(name));
    const std::string_view rest = std::string_view(name).substr(7);
    const auto bar = rest.find('|');
    const std::string_view plugin_name = rest.substr(0, bar);
    std::string_view op_name = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    op_name = op_name.substr(0, op_name.find('|'));
    for (const Plugin& plugin : shell.plugins_) {
      if (plugin.name != plugin_name) continue;
      const auto op = plugin.operations.find(op_name);
      if (op == plugin.operations.end()) break;
      op->second(OpCall{std::move(name), std::move(args), &window, &shell, std::move(reply)});
      return;
    }
    return reply.reject(command_not_found(op_name));
  }

  // The program's own commands: admitted from the application's pages
  // without a grant, refused to every other origin.
  if ((!local || table.app_permissions) && !has_access(table, name, origin, window.label, window.label)) {
    return reply.reject(not_allowed_by_acl(name));
  }
  Invocation inv;
  inv.command = std::move(name);
  inv.args = std::move(args);
  inv.app = shell.in_->app;
  auto answer = std::make_shared<QuickAnswer>(std::move(reply));
  inv.respond = [answer](Outcome outcome) { answer->deliver(std::move(outcome)); };
  // Behind other calls it would not come in a moment.
  const bool may_be_quick = CommandLane::shared().idle();
  if (shell.handler_ == nullptr || !shell.handler_(std::move(inv))) {
    return answer->deliver(message_outcome(command_not_found(inv.command)));
  }
  if (may_be_quick) answer->await_briefly();
  else answer->stop_waiting();
}

// ---- building --------------------------------------------------------------------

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
  g_main_thread = std::this_thread::get_id();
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
  const std::string base = (*data_dir / "webview").string();
  const std::string cache = (*data_dir / "webview-cache").string();
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  s.in_->web_context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  webkit_web_context_register_uri_scheme(s.in_->web_context, kAppScheme.data(), &Shell::Internals::serve, &s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.in_->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme.data());

  // Each view starts loading before anything else is done for its window:
  // the load starts WebKit's processes, whose start-up is the longest part
  // of the application's, and the rest (the theme, the windows) runs on this
  // thread meanwhile.
  for (const WindowSettings& settings : s.context_.config.windows) {
    if (!settings.create) continue;
    auto w = std::make_unique<ShellWindow>();
    w->label = settings.label;
    w->settings = &settings;
    w->view_id = s.in_->next_view_id++;
    auto binding = std::make_unique<Shell::Internals::Binding>(Shell::Internals::Binding{&s, w.get()});

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string allow = fmt::format("{}/*", app_origin());
    const char* app_pages[] = {allow.c_str(), nullptr};
    auto add_script = [&](const std::string& source, const char* const* allow_list, const char* const* block_list) {
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, block_list);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    };
    add_script(bridge_script(s.in_->token, w->label), app_pages, nullptr);
    add_script(bridge_script(std::nullopt, w->label), nullptr, app_pages);
    for (const Plugin& p : s.plugins_) {
      if (!p.page_script.empty()) add_script(p.page_script, nullptr, nullptr);
    }
    g_signal_connect(content, ("script-message-with-reply-received::" + std::string(kBridgeHandler)).c_str(),
                     G_CALLBACK(&Shell::Internals::on_message), binding.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler.data(), nullptr);

    // Held until a window takes it.
    w->view = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.in_->web_context,
                                                             "user-content-manager", content, nullptr)));
    g_object_unref(content);
    WebKitSettings* view_settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_javascript(view_settings, !settings.javascript_disabled);
    webkit_settings_set_enable_developer_extras(view_settings, settings.devtools.value_or(false));
    webkit_settings_set_enable_back_forward_navigation_gestures(view_settings, FALSE);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&Shell::Internals::on_load_changed), binding.get());
    s.events_->attach(w->view_id, w->view, w->label);
    if (s.options_.on_webview) s.options_.on_webview(w->view);

    std::string url = settings.url;
    if (!url.starts_with(std::string(kAppScheme) + ":")) {
      url = fmt::format("{}/{}", app_origin(), url.starts_with('/') ? url.substr(1) : url);
    }
    webkit_web_view_load_uri(w->view, url.c_str());
    s.in_->bindings.push_back(std::move(binding));
    s.windows_.push_back(std::move(w));
  }

  // GTK 3 has one theme hint for the application; a dark window sets it.
  // The views follow it before their pages arrive.
  for (const WindowSettings& settings : s.context_.config.windows) {
    if (settings.create && settings.theme == "dark") {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    }
  }
  for (std::size_t i = 0; i < s.windows_.size(); ++i) {
    ShellWindow& w = *s.windows_[i];
    const WindowSettings& settings = *w.settings;
    GtkWindow* gtk = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    w.gtk = gtk;
    gtk_window_set_title(gtk, settings.title.c_str());
    gtk_window_set_default_size(gtk, settings.width, settings.height);
    GdkGeometry geometry{};
    int hints = 0;
    if (settings.min_width || settings.min_height) {
      geometry.min_width = settings.min_width.value_or(0);
      geometry.min_height = settings.min_height.value_or(0);
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (settings.max_width || settings.max_height) {
      geometry.max_width = settings.max_width.value_or(G_MAXINT);
      geometry.max_height = settings.max_height.value_or(G_MAXINT);
      hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints != 0) gtk_window_set_geometry_hints(gtk, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    gtk_window_set_resizable(gtk, settings.resizable);
    gtk_window_set_decorated(gtk, settings.decorations);
    gtk_window_set_deletable(gtk, settings.closable);
    gtk_window_set_keep_above(gtk, settings.always_on_top);
    gtk_window_set_keep_below(gtk, settings.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(gtk, settings.skip_taskbar);
    gtk_window_set_accept_focus(gtk, settings.focus);
    if (settings.center) gtk_window_set_position(gtk, GTK_WIN_POS_CENTER);
    const WindowIcon& icon = s.context_.default_window_icon;
    if (icon.width > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width) * icon.height * 4) {
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                   icon.height, icon.width * 4, nullptr, nullptr);
      gtk_window_set_icon(gtk, pixbuf);
      g_object_unref(pixbuf);
    }
    gtk_container_add(GTK_CONTAINER(gtk), GTK_WIDGET(w.view));
    g_object_unref(w.view);  // the window holds it now
    g_signal_connect(gtk, "destroy", G_CALLBACK(&Shell::Internals::on_destroy), s.in_->bindings[i].get());
    if (settings.maximized) gtk_window_maximize(gtk);
    if (settings.fullscreen) gtk_window_fullscreen(gtk);
    if (settings.visible) gtk_widget_show_all(GTK_WIDGET(gtk));
  }
  return shell;
}

std::expected<int, std::string> ShellBuilder::run(AppContext context) {
  auto shell = build(std::move(context));
  if (!shell) return std::unexpected(std::move(shell.error()));
  return (*shell)->run();
}

}  // namespace velloran
