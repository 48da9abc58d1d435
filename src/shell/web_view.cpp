/*
 * Creates the WebKit context and web views that the shell's windows use, and picks a renderer the
 * display can show. choose_renderer sets an environment flag before any view exists.
 * new_web_context places persistent storage and cache under the application's data folder.
 * new_web_view builds a user content manager for each view. It injects the bridge at document
 * start, with the call token only on application pages, and registers the message handler whose
 * replies reach `signals.on_message`.
 */
#include "shell/web_view.hpp"

#include <string>

#include <fmt/format.h>
#include <gdk/gdkx.h>

#include "shell/bridge_script.hpp"
#include "shell/scheme_handler.hpp"

namespace velloran {

// WebKitGTK's DMA-BUF renderer needs a DRM render node; on an X display
// without one (a machine with no GPU, Xvfb) it shows nothing, so the web view
// is told to use its other renderer there.
void choose_renderer() {
  std::error_code ec;
  // If /dev/dri is missing or unreadable, `ec` is set and the loop runs zero times, so the
  // fallback below still applies.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return;
  }
  // The FALSE argument keeps any value already present in the environment, so a user's own setting
  // wins.
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

glib::ObjectPtr<WebKitWebContext> new_web_context(const std::filesystem::path& data_dir) {
  // Storage and cache sit in separate sibling folders, `data_dir/webview` and
  // `data_dir/webview-cache`.
  const std::string base = (data_dir / "webview").string();
  const std::string cache = (data_dir / "webview-cache").string();
  const glib::ObjectPtr<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
      "base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  return glib::ObjectPtr<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(data_manager.get()));
}

glib::ObjectPtr<WebKitWebView> new_web_view(WebKitWebContext* context, const WindowSettings& settings,
                                            std::string_view token, const std::vector<Plugin>& plugins,
                                            const ViewSignals& signals) {
  const glib::ObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  // The pattern matches every URL under the application origin, so the two bridge scripts below
  // split pages between them.
  const std::string allow = fmt::format("{}/*", app_origin());
  // WebKit reads allow and block lists as null-terminated arrays, which is why the array ends in
  // nullptr.
  const char* app_pages[] = {allow.c_str(), nullptr};
  auto add_script = [&](const std::string& source, const char* const* allow_list, const char* const* block_list) {
    // The content manager keeps its own reference to the script, so this handle can drop the
    // script at the end of the lambda.
    const glib::FreePtr<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, block_list));
    webkit_user_content_manager_add_script(content.get(), script.get());
  };
  // Application pages get the bridge with the token. The next script blocks those same pages, so
  // each page gets exactly one bridge.
  add_script(bridge_script(token, settings.label), app_pages, nullptr);
  add_script(bridge_script(std::nullopt, settings.label), nullptr, app_pages);
  for (const Plugin& p : plugins) {
    // Plugins with no page script are skipped, and the rest are injected into every page and frame
    // after the bridge.
    if (!p.page_script.empty()) add_script(p.page_script, nullptr, nullptr);
  }
  // The signal is detailed with the handler name so that only messages for the bridge reach
  // `on_message`. It is connected before the handler is registered.
  g_signal_connect(content.get(), ("script-message-with-reply-received::" + std::string(kBridgeHandler)).c_str(),
                   signals.on_message, signals.data);
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), kBridgeHandler.data(), nullptr);

  auto view = glib::sink(WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                      "user-content-manager", content.get(), nullptr)));
  WebKitSettings* view_settings = webkit_web_view_get_settings(view.get());
  webkit_settings_set_enable_javascript(view_settings, !settings.javascript_disabled);
  // Developer extras stay off unless the settings ask for devtools.
  webkit_settings_set_enable_developer_extras(view_settings, settings.devtools.value_or(false));
  webkit_settings_set_enable_back_forward_navigation_gestures(view_settings, FALSE);
  g_signal_connect(view.get(), "load-changed", signals.on_load_changed, signals.data);
  return view;
}

}  // namespace velloran
