/*
 * Builds a shell top-level window from its WindowSettings and sets the application-wide dark-theme
 * hint. open_window applies size, size limits, flags and icon first. It then places the view
 * inside the window and connects `on_destroy`. Maximize, fullscreen and show come last, so the
 * window is complete before it appears.
 */
#include "shell/window.hpp"

namespace velloran {
namespace {

// Only bounds the settings give turn on a hint. A missing minimum becomes 0 and a missing maximum
// becomes G_MAXINT, so with only min_width 400 the minimum is 400×0.
void set_size_limits(GtkWindow* gtk, const WindowSettings& settings) {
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
  // With no limits set, no hints are passed and GTK keeps its defaults.
  if (hints != 0) gtk_window_set_geometry_hints(gtk, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
}

// The pixbuf borrows the icon's pixels, which the application context keeps
// as long as the shell.
void set_icon(GtkWindow* gtk, const WindowIcon& icon) {
  // The pixel buffer must hold exactly width × height × 4 bytes (RGBA), so a 32×32 icon needs 4096
  // bytes. Any other size leaves the window without an icon.
  if (icon.width <= 0 || icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) return;
  // The rows are `width * 4` bytes with 8 bits per channel and alpha. The null destroy function
  // leaves the pixels to their owner.
  const glib::ObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                                   icon.width, icon.height, icon.width * 4, nullptr,
                                                                   nullptr));
  gtk_window_set_icon(gtk, pixbuf.get());
}

}  // namespace

// The hint is only ever turned on. A dark theme on any window that is to be created applies it to
// the whole application.
void apply_theme_hint(const std::vector<WindowSettings>& windows) {
  for (const WindowSettings& settings : windows) {
    if (settings.create && settings.theme == "dark") {
      g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    }
  }
}

GtkWindow* open_window(const WindowSettings& settings, const WindowIcon& icon, glib::ObjectPtr<WebKitWebView> view,
                       GCallback on_destroy, gpointer data) {
  GtkWindow* gtk = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(gtk, settings.title.c_str());
  gtk_window_set_default_size(gtk, settings.width, settings.height);
  set_size_limits(gtk, settings);
  gtk_window_set_resizable(gtk, settings.resizable);
  gtk_window_set_decorated(gtk, settings.decorations);
  gtk_window_set_deletable(gtk, settings.closable);
  gtk_window_set_keep_above(gtk, settings.always_on_top);
  gtk_window_set_keep_below(gtk, settings.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(gtk, settings.skip_taskbar);
  gtk_window_set_accept_focus(gtk, settings.focus);
  // Centering is requested only when the settings ask for it; otherwise GTK places the window.
  if (settings.center) gtk_window_set_position(gtk, GTK_WIN_POS_CENTER);
  set_icon(gtk, icon);
  gtk_container_add(GTK_CONTAINER(gtk), GTK_WIDGET(view.get()));  // the window holds the view from here
  g_signal_connect(gtk, "destroy", on_destroy, data);
  // Maximize and fullscreen are requested before showing, so a visible window appears in that
  // state.
  if (settings.maximized) gtk_window_maximize(gtk);
  if (settings.fullscreen) gtk_window_fullscreen(gtk);
  if (settings.visible) gtk_widget_show_all(GTK_WIDGET(gtk));
  return gtk;
}

}  // namespace velloran
