// The web views: the context they share and one view per window, with the
// bridge and the plugins' scripts at the start of every page.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include <webkit2/webkit2.h>

#include "glib/handles.hpp"
#include "shell/config.hpp"
#include "shell/operation.hpp"

namespace velloran {

// Picks the renderer the display can show. Runs before the first web view.
void choose_renderer();

// The context of every view, its storage in the application's data folder.
glib::ObjectPtr<WebKitWebContext> new_web_context(const std::filesystem::path& data_dir);

// What a view reports: the page's calls ("script-message-with-reply-received")
// and its loads ("load-changed"), each with `data`.
struct ViewSignals {
  GCallback on_message;
  GCallback on_load_changed;
  gpointer data;
};

// A window's view, not loading yet. The application's own pages get the call
// token in their bridge; other pages a bridge without it.
glib::ObjectPtr<WebKitWebView> new_web_view(WebKitWebContext* context, const WindowSettings& settings,
                                            std::string_view token, const std::vector<Plugin>& plugins,
                                            const ViewSignals& signals);

}  // namespace velloran
