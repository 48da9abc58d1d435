// The window family: the windows' state, sizes and positions (in physical
// pixels), the monitors, and the few changes pages make themselves.
#include <fmt/format.h>

#include "shell/plugins.hpp"

namespace velloran {
namespace {

// A runtime format string holding one `{}` for the window label.
constexpr std::string_view kUnknownWindow = "Window not found: {}";

// Returns JSON null for a null monitor. GDK reports geometry and work area in logical pixels,
// which are multiplied by the monitor's integer scale: at scale 2, a 1920×1080 geometry is
// reported as 3840×2160. The name comes from the model string, or null when there is none.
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

// The window with its frame, in logical pixels; empty while it has no GDK
// window.
GdkRectangle frame_of(ShellWindow& w) {
  // A zero rectangle means every size and position derived from it reads 0 until the window is
  // realized.
  GdkRectangle frame{};
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk))) gdk_window_get_frame_extents(gdk, &frame);
  return frame;
}

bool window_state(ShellWindow& w, GdkWindowState state) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk));
  // The state is a bit mask, so this is true if any bit of `state` is set. It is false while no
  // GDK window exists.
  return gdk != nullptr && (gdk_window_get_state(gdk) & state) != 0;
}

}  // namespace

Json size_json(int width, int height) { return Json{{"width", width}, {"height", height}}; }
Json position_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

// Wraps a per-window query. If the call names no known window, it fails with a message naming the
// label from the call's `label` member; otherwise it returns f's JSON.
Operation window_query(std::function<Json(ShellWindow&)> f) {
  return immediate([f = std::move(f)](OpCall& c) -> OpResult {
    ShellWindow* w = target_window(c);
    if (w == nullptr)
      return std::unexpected(fmt::format(fmt::runtime(kUnknownWindow), target_label(OpArgs(c).member("label"))));
    return f(*w);
  });
}

int scale_of(ShellWindow& w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w.gtk)); }

Plugin window_plugin() {
  Operations ops;
  ops["get_all_windows"] = immediate([](OpCall& c) -> OpResult {
    Json labels = Json::array();
    // Labels come out in the order the shell's window list holds them.
    for (const auto& w : c.shell->windows()) labels.push_back(w->label);
    return labels;
  });
  ops["title"] = window_query([](ShellWindow& w) -> Json { return gtk_window_get_title(w.gtk); });
  // The answer is the single application-wide hint, so every window reports the same theme. The
  // target window still has to exist.
  ops["theme"] = window_query([](ShellWindow&) -> Json {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark ? "dark" : "light";
  });
  // The integer GTK scale is sent as a floating-point number.
  ops["scale_factor"] = window_query([](ShellWindow& w) -> Json { return static_cast<double>(scale_of(w)); });
  // Sizes and positions are physical pixels.
  ops["inner_size"] = window_query([](ShellWindow& w) -> Json {
    const int s = scale_of(w);
    GtkAllocation a;
    // The view fills the window, so its allocation is the client area. An 800×600 allocation at
    // scale 2 reports 1600×1200.
    gtk_widget_get_allocation(GTK_WIDGET(w.view), &a);
    return size_json(a.width * s, a.height * s);
  });
  ops["outer_size"] = window_query([](ShellWindow& w) -> Json {
    const int s = scale_of(w);
    // Frame extents include the decorations, so the outer size is at least the inner size once the
    // window is realized.
    const GdkRectangle frame = frame_of(w);
    return size_json(frame.width * s, frame.height * s);
  });
  ops["inner_position"] = window_query([](ShellWindow& w) -> Json {
    const int s = scale_of(w);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk));
    int x = 0;
    int y = 0;
    // The origin is the client area in root coordinates, and it stays 0,0 while the window is
    // unrealized.
    if (gdk != nullptr) gdk_window_get_origin(gdk, &x, &y);
    return position_json(x * s, y * s);
  });
  ops["outer_position"] = window_query([](ShellWindow& w) -> Json {
    const int s = scale_of(w);
    const GdkRectangle frame = frame_of(w);
    return position_json(frame.x * s, frame.y * s);
  });
  ops["is_fullscreen"] = window_query([](ShellWindow& w) -> Json {
    return window_state(w, GDK_WINDOW_STATE_FULLSCREEN);
  });
  ops["is_minimized"] = window_query([](ShellWindow& w) -> Json {
    return window_state(w, GDK_WINDOW_STATE_ICONIFIED);
  });
  ops["is_maximized"] = window_query([](ShellWindow& w) -> Json {
    return window_state(w, GDK_WINDOW_STATE_MAXIMIZED);
  });
  ops["is_focused"] = window_query([](ShellWindow& w) -> Json {
    return static_cast<bool>(gtk_window_is_active(w.gtk));
  });
  ops["is_decorated"] = window_query([](ShellWindow& w) -> Json {
    return static_cast<bool>(gtk_window_get_decorated(w.gtk));
  });
  ops["is_resizable"] = window_query([](ShellWindow& w) -> Json {
    return static_cast<bool>(gtk_window_get_resizable(w.gtk));
  });
  ops["is_maximizable"] = window_query([](ShellWindow& w) -> Json {
    // Maximizable needs both the setting and a resizable window, which matches the toggle below
    // refusing non-resizable windows.
    return w.settings->maximizable && gtk_window_get_resizable(w.gtk);
  });
  // Minimizable is read from the settings only, not from GTK.
  ops["is_minimizable"] = window_query([](ShellWindow& w) -> Json { return w.settings->minimizable; });
  ops["is_closable"] = window_query([](ShellWindow& w) -> Json {
    return static_cast<bool>(gtk_window_get_deletable(w.gtk));
  });
  ops["is_visible"] = window_query([](ShellWindow& w) -> Json {
    return static_cast<bool>(gtk_widget_is_visible(GTK_WIDGET(w.gtk)));
  });
  ops["is_enabled"] = window_query([](ShellWindow& w) -> Json {
    return static_cast<bool>(gtk_widget_is_sensitive(GTK_WIDGET(w.gtk)));
  });
  ops["is_always_on_top"] = window_query([](ShellWindow& w) -> Json {
    return window_state(w, GDK_WINDOW_STATE_ABOVE);
  });
  ops["current_monitor"] = window_query([](ShellWindow& w) -> Json {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.gtk));
    // Null while unrealized; otherwise GDK picks the monitor for the window.
    return gdk == nullptr ? Json(nullptr)
                          : monitor_json(gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk));
  });
  ops["primary_monitor"] = immediate([](OpCall&) -> OpResult {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // Without a primary monitor the first one is used, and with no monitors the result is null.
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    return monitor_json(monitor);
  });
  ops["available_monitors"] = immediate([](OpCall&) -> OpResult {
    GdkDisplay* display = gdk_display_get_default();
    Json out = Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      out.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    return out;
  });
  ops["monitor_from_point"] = immediate([](OpCall& c) -> OpResult {
    OpArgs a(c);
    const Json& x = a.member("x");
    const Json& y = a.member("y");
    // x is checked before y, so a call with both wrong reports only x.
    if (!x.is_number()) return std::unexpected(a.error("x", invalid_type(x, kExpectNumber)));
    if (!y.is_number()) return std::unexpected(a.error("y", invalid_type(y, kExpectNumber)));
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      const int s = gdk_monitor_get_scale_factor(m);
      // Each monitor turns the physical point into its own logical units before testing: at scale
      // 2, (3000, 500) becomes (1500, 250), which lies inside a 1920×1080 monitor at the origin.
      const double px = x.get<double>() / s;
      const double py = y.get<double>() / s;
      // The test is half-open, so a point on a shared edge belongs to the monitor starting there.
      // The first match in index order wins, and null is returned if none matches.
      if (px >= g.x && px < g.x + g.width && py >= g.y && py < g.y + g.height) return monitor_json(m);
    }
    return nullptr;
  });
  ops["cursor_position"] = immediate([](OpCall&) -> OpResult {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    int x = 0;
    int y = 0;
    GdkScreen* screen = nullptr;
    if (pointer != nullptr) gdk_device_get_position(pointer, &screen, &x, &y);
    // The pointer position is returned as GDK gives it, without scale multiplication, and is 0,0
    // when there is no pointer device.
    return position_json(x, y);
  });
  ops["internal_toggle_maximize"] = window_query([](ShellWindow& w) -> Json {
    // A non-resizable window is left as it is, and every path returns null.
    if (!gtk_window_get_resizable(w.gtk)) return nullptr;
    if (window_state(w, GDK_WINDOW_STATE_MAXIMIZED)) {
      gtk_window_unmaximize(w.gtk);
    } else {
      gtk_window_maximize(w.gtk);
    }
    return nullptr;
  });
  // A desktop window has no scene or activity to name.
  ops["activity_name"] = unsupported();
  ops["scene_identifier"] = unsupported();
  return Plugin{"window", std::move(ops), {}, {}};
}

}  // namespace velloran
