// The shell's built-in families: application information, the event bus,
// path operations, window and web-view queries, and resources. Images, menus
// and tray icons pass the gate but have no Linux implementation here; they
// answer with an error that names the operation.
#include <cstdlib>

#include <fmt/format.h>

#include "util/identity.hpp"
#include "shell/events.hpp"
#include "shell/plugins.hpp"

namespace velloran {
namespace {

// The version of this shell, which pages may ask for beside the
// application's own.
constexpr std::string_view kShellVersion = "1.0.0";

constexpr std::string_view kInvalidEventName =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
constexpr std::string_view kUnknownResource = "Resource id {} is invalid.";
constexpr std::string_view kUnknownWindow = "Window not found: {}";
constexpr std::string_view kUnknownDirectory = "Unknown directory {}.";
constexpr std::string_view kNoParent = "Path {} has no parent.";
constexpr std::string_view kNoFileName = "Path {} has no file name.";

using Ops = std::map<std::string, Operation, std::less<>>;

// Wraps a handler that answers at once with a value or a message.
Operation now(std::function<std::expected<Json, std::string>(OpCall&)> f) {
  return [f = std::move(f)](OpCall&& call) {
    auto result = f(call);
    if (result) {
      call.reply.resolve(*result);
    } else {
      call.reply.reject(result.error());
    }
  };
}

Operation unsupported() {
  return [](OpCall&& call) { call.reply.reject(unsupported_operation(call.name)); };
}

// A family whose every operation, as the permission catalogue lists them,
// is answered as unsupported.
Plugin unsupported_family(std::string_view family) {
  Plugin p{std::string(family.substr(family.find(':') + 1)), {}, {}, {}};
  for (const PermissionFamily& f : permission_catalogue()) {
    if (f.name != family) continue;
    for (const std::string& op : f.operations) p.operations.emplace(op, unsupported());
  }
  return p;
}

// ---- app -------------------------------------------------------------------------

Plugin app_family() {
  Ops ops;
  ops["version"] = now([](OpCall& c) -> std::expected<Json, std::string> {
    return c.shell->context().package.version.to_string();
  });
  ops["name"] = now([](OpCall& c) -> std::expected<Json, std::string> { return c.shell->context().package.name; });
  ops["identifier"] = now([](OpCall& c) -> std::expected<Json, std::string> {
    return c.shell->context().config.identifier;
  });
  ops["webshell_version"] = now([](OpCall&) -> std::expected<Json, std::string> { return kShellVersion; });
  // The package is the bare executable: no installer format to name.
  ops["bundle_type"] = now([](OpCall&) -> std::expected<Json, std::string> { return nullptr; });
  ops["supports_multiple_windows"] = now([](OpCall&) -> std::expected<Json, std::string> { return true; });
  // Listeners for the plugins' own page events. No plugin of this shell
  // sends such events on Linux; registering still succeeds.
  ops["register_listener"] = now([](OpCall& c) -> std::expected<Json, std::string> {
    OpArgs a(c);
    auto event = a.text("event");
    if (!event) return std::unexpected(event.error());
    auto handler = a.optional_count("handler");
    if (!handler) return std::unexpected(handler.error());
    return nullptr;
  });
  ops["remove_listener"] = now([](OpCall& c) -> std::expected<Json, std::string> {
    auto event = OpArgs(c).text("event");
    if (!event) return std::unexpected(event.error());
    return nullptr;
  });
  return Plugin{"app", std::move(ops), {}, {}};
}

// ---- event -----------------------------------------------------------------------

std::expected<std::string, std::string> event_name(const OpArgs& a) {
  auto event = a.text("event");
  if (!event) return event;
  if (!EventHub::valid_event_name(*event)) return std::unexpected(std::string(kInvalidEventName));
  return event;
}

// A target is a label, or {"kind": ..., "label": ...}; none means any.
std::string target_label(const Json& target) {
  if (target.is_string()) return target.get<std::string>();
  if (target.is_object()) {
    const auto label = target.find("label");
    if (label != target.end() && label->is_string()) return label->get<std::string>();
  }
  return {};
}

std::string payload_text(const OpArgs& a) {
  const Json& payload = a.member("payload");
  return write_json(payload);
}

Plugin event_family() {
  Ops ops;
  ops["listen"] = now([](OpCall& c) -> std::expected<Json, std::string> {
    OpArgs a(c);
    auto event = event_name(a);
    if (!event) return std::unexpected(event.error());
    auto handler = a.optional_count("handler");
    if (!handler) return std::unexpected(handler.error());
    if (!*handler) return std::unexpected(a.error("handler", missing_key(c.name, "handler")));
    return c.shell->events().listen(c.window->view_id, std::move(*event), target_label(a.member("target")), **handler);
  });
  ops["unlisten"] = now([](OpCall& c) -> std::expected<Json, std::string> {
    OpArgs a(c);
    auto event = event_name(a);
    if (!event) return std::unexpected(event.error());
    auto id = a.optional_count("eventId");
    if (!id) return std::unexpected(id.error());
    if (*id) c.shell->events().unlisten(c.window->view_id, *event, **id);
    return nullptr;
  });
  ops["emit"] = now([](OpCall& c) -> std::expected<Json, std::string> {
    OpArgs a(c);
    auto event = event_name(a);
    if (!event) return std::unexpected(event.error());
    c.shell->events().emit(std::move(*event), payload_text(a));
    return nullptr;
  });
  ops["emit_to"] = now([](OpCall& c) -> std::expected<Json, std::string> {
    OpArgs a(c);
    auto event = event_name(a);
    if (!event) return std::unexpected(event.error());
    const std::string target = target_label(a.member("target"));
    if (target.empty()) {
      c.shell->events().emit(std::move(*event), payload_text(a));
    } else {
      c.shell->events().emit_to(target, std::move(*event), payload_text(a));
    }
    return nullptr;
  });
  return Plugin{"event", std::move(ops), {}, {}};
}

// ---- path ------------------------------------------------------------------------

std::expected<std::filesystem::path, std::string> home_dir() {
  const char* home = g_get_home_dir();
  if (home == nullptr || *home == '\0') return std::unexpected(fmt::format(fmt::runtime(kUnknownDirectory), "home"));
  return std::filesystem::path(home);
}

std::filesystem::path user_dir(GUserDirectory which, const std::filesystem::path& fallback) {
  const char* dir = g_get_user_special_dir(which);
  return dir != nullptr ? std::filesystem::path(dir) : fallback;
}

// Well-known folders by name ("appData", "download", "temp", ...).
std::expected<std::filesystem::path, std::string> resolve_directory(const Shell& shell, std::string_view name) {
  const std::filesystem::path data = g_get_user_data_dir();
  const std::filesystem::path config = g_get_user_config_dir();
  const std::filesystem::path cache = g_get_user_cache_dir();
  const std::string id = shell.context().config.identifier;
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  if (name == "home") return *home;
  if (name == "data" || name == "localData") return data;
  if (name == "config") return config;
  if (name == "cache") return cache;
  if (name == "appData" || name == "appLocalData") return shell.app_data_dir();
  if (name == "appConfig") return config / id;
  if (name == "appCache") return cache / id;
  if (name == "appLog") return data / id / "logs";
  if (name == "resource") return shell.resource_dir();
  if (name == "temp") return std::filesystem::path(g_get_tmp_dir());
  if (name == "executable") return shell.executable().parent_path();
  if (name == "font") return data / "fonts";
  if (name == "runtime") {
    return std::filesystem::path(g_get_user_runtime_dir());
  }
  if (name == "audio") return user_dir(G_USER_DIRECTORY_MUSIC, *home / "Music");
  if (name == "desktop") return user_dir(G_USER_DIRECTORY_DESKTOP, *home / "Desktop");
  if (name == "document") return user_dir(G_USER_DIRECTORY_DOCUMENTS, *home / "Documents");
  if (name == "download") return user_dir(G_USER_DIRECTORY_DOWNLOAD, *home / "Downloads");
  if (name == "picture") return user_dir(G_USER_DIRECTORY_PICTURES, *home / "Pictures");
  if (name == "public") return user_dir(G_USER_DIRECTORY_PUBLIC_SHARE, *home / "Public");
  if (name == "template") return user_dir(G_USER_DIRECTORY_TEMPLATES, *home / "Templates");
  if (name == "video") return user_dir(G_USER_DIRECTORY_VIDEOS, *home / "Videos");
  return std::unexpected(fmt::format(fmt::runtime(kUnknownDirectory), name));
}

Json path_json(const std::filesystem::path& p) { return p.string(); }

Plugin path_family() {
  Ops ops;
  ops["resolve_directory"] = now([](OpCall& c) -> std::expected<Json, std::string> {
    OpArgs a(c);
    auto directory = a.text("directory");
    if (!directory) return std::unexpected(directory.error());
    auto rest = a.optional_text("path");
    if (!rest) return std::unexpected(rest.error());
    auto dir = resolve_directory(*c.shell, *directory);
    if (!dir) return std::unexpected(dir.error());
    return path_json(*rest ? *dir / **rest : *dir);
  });
  ops["resolve"] = now([](OpCall& c) -> std::expected<Json, std::string> {
    auto paths = OpArgs(c).text_list("paths");
    if (!paths) return std::unexpected(paths.error());
    std::error_code ec;
    std::filesystem::path out = std::filesystem::current_path(ec);
    for (const std::string& p : *paths) out /= p;  // an absolute part starts over
    return path_json(out.lexically_normal());
  });
  ops["normalize"] = now([](OpCall& c) -> std::expected<Json, std::string> {
    auto path = OpArgs(c).text("path");
    if (!path) return std::unexpected(path.error());
    if (path->empty()) return ".";
    std::string out = std::filesystem::path(*path).lexically_normal().string();
    if (out.size() > 1 && out.ends_with('/') && !path->ends_with('/')) out.pop_back();
    return out;
  });
  ops["join"] = now([](OpCall& c) -> std::expected<Json, std::string> {
    auto paths = OpArgs(c).text_list("paths");
    if (!paths) return std::unexpected(paths.error());
    std::string joined;
    for (const std::string& p : *paths) {
      if (p.empty()) continue;
      if (!joined.empty() && !joined.ends_with('/')) joined += '/';
      joined += p;
    }
    if (joined.empty()) return ".";
    return std::filesystem::path(joined).lexically_normal().string();
  });
  ops["dirname"] = now([](OpCall& c) -> std::expected<Json, std::string> {
    auto path = OpArgs(c).text("path");
    if (!path) return std::unexpected(path.error());
    std::filesystem::path p(*path);
    if (p.filename().empty() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    if (!p.has_parent_path() || p == p.root_path()) return std::unexpected(fmt::format(fmt::runtime(kNoParent), *path));
    return path_json(p.parent_path());
  });
  ops["extname"] = now([](OpCall& c) -> std::expected<Json, std::string> {
    auto path = OpArgs(c).text("path");
    if (!path) return std::unexpected(path.error());
    const std::string ext = std::filesystem::path(*path).extension().string();
    if (ext.size() < 2) return std::unexpected(fmt::format("Path {} has no extension.", *path));
    return ext.substr(1);
  });
  ops["basename"] = now([](OpCall& c) -> std::expected<Json, std::string> {
    OpArgs a(c);
    auto path = a.text("path");
    if (!path) return std::unexpected(path.error());
    auto ext = a.optional_text("ext");
    if (!ext) return std::unexpected(ext.error());
    std::filesystem::path p(*path);
    if (p.filename().empty() && p.has_parent_path()) p = p.parent_path();
    std::string name = p.filename().string();
    if (name.empty() || name == "..") return std::unexpected(fmt::format(fmt::runtime(kNoFileName), *path));
    if (*ext && !(*ext)->empty() && name.size() > (*ext)->size() && name.ends_with(**ext)) {
      name.resize(name.size() - (*ext)->size());
    }
    return name;
  });
  ops["is_absolute"] = now([](OpCall& c) -> std::expected<Json, std::string> {
    auto path = OpArgs(c).text("path");
    if (!path) return std::unexpected(path.error());
    return std::filesystem::path(*path).is_absolute();
  });
  return Plugin{"path", std::move(ops), {}, {}};
}

// ---- window and webview -------------------------------------------------------------

Json size_json(int width, int height) { return Json{{"width", width}, {"height", height}}; }
Json position_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

Json monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry;
  GdkRectangle work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  return Json{{"name", model != nullptr ? Json(model) : Json(nullptr)},
              {"position", position_json(geometry.x * scale, geometry.y * scale)},
              {"size", size_json(geometry.width * scale, geometry.height * scale)},
              {"workArea",
               {{"position", position_json(work.x * scale, work.y * scale)},
                {"size", size_json(work.width * scale, work.height * scale)}}},
              {"scaleFactor", scale}};
}

// A window query: the window the arguments name, or the calling one.
Operation window_query(std::function<Json(ShellWindow&)> f) {
  return now([f = std::move(f)](OpCall& c) -> std::expected<Json, std::string> {
    ShellWindow* w = target_window(c);
    if (w == nullptr) return std::unexpected(fmt::format(fmt::runtime(kUnknownWindow), target_label(OpArgs(c).member("label"))));
    return f(*w);
  });
}

bool window_state(ShellWindow& w, GdkWindowState state) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk));
  return gdk != nullptr && (gdk_window_get_state(gdk) & state) != 0;
}

int scale_of(ShellWindow& w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk)); }

Plugin window_family() {
  Ops ops;
  ops["get_all_windows"] = now([](OpCall& c) -> std::expected<Json, std::string> {
    Json labels = Json::array();
    for (const auto& w : c.shell->windows()) labels.push_back(w->label);
    return labels;
  });
  ops["title"] = window_query([](ShellWindow& w) -> Json { return gtk_window_get_title(w.gtk); });
  ops["theme"] = window_query([](ShellWindow&) -> Json {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark ? "dark" : "light";
  });
  ops["scale_factor"] = window_query([](ShellWindow& w) -> Json { return static_cast<double>(scale_of(w)); });
  // Sizes and positions are physical pixels.
  ops["inner_size"] = window_query([](ShellWindow& w) -> Json {
    const int s = scale_of(w);
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
    return size_json(a.width * s, a.height * s);
  });
  ops["outer_size"] = window_query([](ShellWindow& w) -> Json {
    const int s = scale_of(w);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk));
    if (gdk == nullptr) return size_json(0, 0);
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    return size_json(frame.width * s, frame.height * s);
  });
  ops["inner_position"] = window_query([](ShellWindow& w) -> Json {
    const int s = scale_of(w);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk));
    int x = 0;
    int y = 0;
    if (gdk != nullptr) gdk_window_get_origin(gdk, &x, &y);
    return position_json(x * s, y * s);
  });
  ops["outer_position"] = window_query([](ShellWindow& w) -> Json {
    const int s = scale_of(w);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk));
    if (gdk == nullptr) return position_json(0, 0);
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    return position_json(frame.x * s, frame.y * s);
  });
  ops["is_fullscreen"] = window_query([](ShellWindow& w) -> Json { return window_state(w, GDK_WINDOW_STATE_FULLSCREEN); });
  ops["is_minimized"] = window_query([](ShellWindow& w) -> Json { return window_state(w, GDK_WINDOW_STATE_ICONIFIED); });
  ops["is_maximized"] = window_query([](ShellWindow& w) -> Json { return window_state(w, GDK_WINDOW_STATE_MAXIMIZED); });
  ops["is_focused"] = window_query([](ShellWindow& w) -> Json { return static_cast<bool>(gtk_window_is_active(w.gtk)); });
  ops["is_decorated"] = window_query([](ShellWindow& w) -> Json { return static_cast<bool>(gtk_window_get_decorated(w.gtk)); });
  ops["is_resizable"] = window_query([](ShellWindow& w) -> Json { return static_cast<bool>(gtk_window_get_resizable(w.gtk)); });
  ops["is_maximizable"] = window_query([](ShellWindow& w) -> Json { return w.settings->maximizable && gtk_window_get_resizable(w.gtk); });
  ops["is_minimizable"] = window_query([](ShellWindow& w) -> Json { return w.settings->minimizable; });
  ops["is_closable"] = window_query([](ShellWindow& w) -> Json { return static_cast<bool>(gtk_window_get_deletable(w.gtk)); });
  ops["is_visible"] = window_query([](ShellWindow& w) -> Json { return static_cast<bool>(gtk_widget_is_visible(GTK_WIDGET(w.gtk))); });
  ops["is_enabled"] = window_query([](ShellWindow& w) -> Json { return static_cast<bool>(gtk_widget_is_sensitive(GTK_WIDGET(w.gtk))); });
  ops["is_always_on_top"] = window_query([](ShellWindow& w) -> Json { return window_state(w, GDK_WINDOW_STATE_ABOVE); });
  ops["current_monitor"] = window_query([](ShellWindow& w) -> Json {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk));
    return gdk == nullptr ? Json(nullptr) : monitor_json(gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk));
  });
  ops["primary_monitor"] = now([](OpCall&) -> std::expected<Json, std::string> {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    return monitor_json(monitor);
  });
  ops["available_monitors"] = now([](OpCall&) -> std::expected<Json, std::string> {
    GdkDisplay* display = gdk_display_get_default();
    Json out = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      out.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    return out;
  });
  ops["monitor_from_point"] = now([](OpCall& c) -> std::expected<Json, std::string> {
    OpArgs a(c);
    const Json& x = a.member("x");
    const Json& y = a.member("y");
    if (!x.is_number()) return std::unexpected(a.error("x", invalid_type(x, "f64")));
    if (!y.is_number()) return std::unexpected(a.error("y", invalid_type(y, "f64")));
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      const int s = gdk_monitor_get_scale_factor(m);
      const double px = x.get<double>() / s;
      const double py = y.get<double>() / s;
      if (px >= g.x && px < g.x + g.width && py >= g.y && py < g.y + g.height) return monitor_json(m);
    }
    return nullptr;
  });
  ops["cursor_position"] = now([](OpCall&) -> std::expected<Json, std::string> {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0;
    int y = 0;
    GdkScreen* screen = nullptr;
    if (pointer != nullptr) gdk_device_get_position(pointer, &screen, &x, &y);
    return position_json(x, y);
  });
  ops["internal_toggle_maximize"] = window_query([](ShellWindow& w) -> Json {
    if (!gtk_window_get_resizable(w.gtk)) return nullptr;
    if (window_state(w, GDK_WINDOW_STATE_MAXIMIZED)) {
      gtk_window_unmaximize(w.gtk);
    } else {
      gtk_window_maximize(w.gtk);
    }
    return nullptr;
  });
  // Scenes and activities belong to mobile systems.
  ops["activity_name"] = unsupported();
  ops["scene_identifier"] = unsupported();
  return Plugin{"window", std::move(ops), {}, {}};
}

Plugin webview_family() {
  Ops ops;
  ops["get_all_webviews"] = now([](OpCall& c) -> std::expected<Json, std::string> {
    Json out = Json::array();
    for (const auto& w : c.shell->windows()) out.push_back(Json{{"label", w->label}, {"windowLabel", w->label}});
    return out;
  });
  // Each window holds one web view that fills it.
  ops["webview_position"] = window_query([](ShellWindow& w) -> Json {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
    const int s = scale_of(w);
    return position_json(a.x * s, a.y * s);
  });
  ops["webview_size"] = window_query([](ShellWindow& w) -> Json {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
    const int s = scale_of(w);
    return size_json(a.width * s, a.height * s);
  });
  ops["internal_toggle_devtools"] = window_query([](ShellWindow& w) -> Json {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(w.view), TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.view);
    if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    return nullptr;
  });
  return Plugin{"webview", std::move(ops), {}, {}};
}

Plugin resources_family() {
  Ops ops;
  ops["close"] = now([](OpCall& c) -> std::expected<Json, std::string> {
    auto rid = OpArgs(c).optional_count("rid");
    if (!rid) return std::unexpected(rid.error());
    if (!*rid || **rid > UINT32_MAX || !c.shell->resources().close(static_cast<std::uint32_t>(**rid))) {
      return std::unexpected(fmt::format(fmt::runtime(kUnknownResource), *rid ? std::to_string(**rid) : "null"));
    }
    return nullptr;
  });
  return Plugin{"resources", std::move(ops), {}, {}};
}

}  // namespace

// ---- argument helpers ------------------------------------------------------------

std::expected<std::optional<bool>, std::string> OpArgs::optional_bool(std::string_view key) const {
  const Json& v = member(key);
  if (v.is_null()) return std::optional<bool>();
  if (!v.is_boolean()) return std::unexpected(error(key, invalid_type(v, "a boolean")));
  return std::optional<bool>(v.get<bool>());
}

const Json& OpArgs::member(std::string_view key) const {
  static const Json null_value;
  const auto* doc = std::get_if<ParsedJson>(&call_.args);
  if (doc == nullptr || !doc->value.is_object()) return null_value;
  const auto it = doc->value.find(key);
  return it == doc->value.end() ? null_value : *it;
}

std::string OpArgs::error(std::string_view key, std::string_view detail) const {
  return argument_error(key, call_.name, detail);
}

ShellWindow* target_window(const OpCall& call) {
  const std::string label = target_label(OpArgs(call).member("label"));
  return label.empty() ? call.window : call.shell->window(label);
}

std::vector<Plugin> core_plugins() {
  std::vector<Plugin> out;
  out.push_back(app_family());
  out.push_back(event_family());
  out.push_back(path_family());
  out.push_back(window_family());
  out.push_back(webview_family());
  out.push_back(resources_family());
  out.push_back(unsupported_family("core:image"));
  out.push_back(unsupported_family("core:menu"));
  out.push_back(unsupported_family("core:tray"));
  return out;
}

}  // namespace velloran
