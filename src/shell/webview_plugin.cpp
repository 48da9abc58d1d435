// The webview family: each window's one web view, its place in the window,
// and its developer tools.
#include "shell/plugins.hpp"

namespace velloran {

Plugin webview_plugin() {
  Operations ops;
  ops["get_all_webviews"] = immediate([](OpCall& c) -> OpResult {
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

}  // namespace velloran
