// The shell's top-level windows as their settings describe them.
#pragma once

#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "glib/handles.hpp"
#include "shell/assets.hpp"
#include "shell/config.hpp"

namespace velloran {

// GTK 3 has one theme hint for the application; a dark window sets it. The
// views follow it before their pages arrive.
void apply_theme_hint(const std::vector<WindowSettings>& windows);

// A window that takes `view` and fills itself with it, shown when its
// settings say so; `on_destroy` runs with `data` when it goes.
GtkWindow* open_window(const WindowSettings& settings, const WindowIcon& icon, glib::ObjectPtr<WebKitWebView> view,
                       GCallback on_destroy, gpointer data);

}  // namespace velloran
