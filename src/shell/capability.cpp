/*
 * Builds a fixed catalogue of permission families and turns the permission references of
 * capabilities into an access table that has_access consults for each call. A reference
 * "FAMILY:ID" is looked up as a named set, then an extra, then an "allow-" identifier derived from
 * an operation name. Sets may name further references, which are expanded recursively. Each
 * operation in the table keeps the grants of every capability that named it. Scope entries are
 * merged per plugin, and a matching deny outweighs any allow.
 */
#include "shell/capability.hpp"
#include "util/quoted_value.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace velloran {
namespace {

using Ops = std::vector<std::string>;

// Every family starts with a single set, "default"; its members are identifiers relative to the
// family, such as "allow-exit", and extras start empty.
PermissionFamily family(std::string name, std::string plugin, Ops operations, std::vector<std::string> defaults) {
  PermissionFamily f{std::move(name), std::move(plugin), std::move(operations), {}, {}};
  f.sets.emplace("default", std::move(defaults));
  return f;
}

// Operation names use underscores; permission identifiers dashes.
std::string dashed(std::string s) {
  // For example "emit_to" becomes "emit-to", which is how "allow-emit-to" finds the operation.
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

// Each default operation name becomes an identifier: "webshell_version" turns into
// "allow-webshell-version" in the default set of core:app.
std::vector<PermissionFamily> build_catalogue() {
  std::vector<PermissionFamily> c;
  auto add = [&](std::string name, std::string plugin, Ops all, const Ops& defaults) {
    std::vector<std::string> members;
    for (const std::string& op : defaults) members.push_back("allow-" + dashed(op));
    c.push_back(family(std::move(name), std::move(plugin), std::move(all), std::move(members)));
  };

  // The operation lists are kept as written, several names a line.
  // clang-format off
  const Ops app_default = {"version", "name", "identifier", "webshell_version", "bundle_type",
                           "register_listener", "remove_listener", "supports_multiple_windows"};
  Ops app_all = app_default;
  // These four are operations of the family but not members of its default set, so
  // "core:app:default" never grants them; they need their own identifier, e.g.
  // "core:app:allow-app-show".
  app_all.insert(app_all.end(), {"app_show", "app_hide", "default_window_icon", "set_app_theme"});
  add("core:app", "app", app_all, app_default);

  const Ops event_all = {"listen", "unlisten", "emit", "emit_to"};
  // For event, image, menu, path, resources and tray, the default set grants every operation of
  // the family.
  add("core:event", "event", event_all, event_all);

  const Ops image_all = {"new", "from_bytes", "from_path", "rgba", "size"};
  add("core:image", "image", image_all, image_all);

  const Ops menu_all = {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                        "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
                        "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
                        "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"};
  add("core:menu", "menu", menu_all, menu_all);

  const Ops path_all = {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                        "is_absolute"};
  add("core:path", "path", path_all, path_all);

  add("core:resources", "resources", {"close"}, {"close"});

  const Ops tray_all = {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                        "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                        "set_show_menu_on_left_click"};
  add("core:tray", "tray", tray_all, tray_all);

  const Ops webview_default = {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"};
  Ops webview_all = webview_default;
  webview_all.insert(webview_all.end(), {"create_webview", "create_webview_window", "webview_close",
                                         "set_webview_size", "set_webview_position", "set_webview_focus",
                                         "set_webview_zoom", "print", "reparent", "clear_all_browsing_data",
                                         "webview_hide", "webview_show"});
  // The default set only reads webview positions and sizes and toggles developer tools; creating,
  // moving, resizing or closing a webview needs an explicit identifier.
  add("core:webview", "webview", webview_all, webview_default);

  const Ops window_default = {
      "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
      "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
      "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
      "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
      "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"};
  Ops window_all = window_default;
  window_all.insert(window_all.end(),
                    {"create", "center", "request_user_attention", "set_enabled", "set_resizable", "set_maximizable",
                     "set_minimizable", "set_closable", "set_title", "maximize", "unmaximize", "toggle_maximize",
                     "minimize", "unminimize", "show", "hide", "close", "destroy", "set_decorations", "set_shadow",
                     "set_always_on_top", "set_always_on_bottom", "set_content_protected", "set_size",
                     "set_min_size", "set_max_size", "set_position", "set_fullscreen", "set_focus", "set_icon",
                     "set_skip_taskbar", "set_cursor_grab", "set_cursor_visible", "set_cursor_icon",
                     "set_cursor_position", "set_ignore_cursor_events", "start_dragging", "start_resize_dragging",
                     "set_progress_bar", "set_badge_count", "set_title_bar_style", "set_theme"});
  // As with webviews, the window default set holds queries plus internal_toggle_maximize, and
  // every setter or creator is outside it.
  add("core:window", "window", window_all, window_default);

  // "core:default" names the default sets of the nine families.
  PermissionFamily core{"core", "", {}, {}, {}};
  // The core family has no plugin and no operations. Its members contain ':', so resolve_reference
  // takes them as written rather than prefixing "core:"; "core:default" therefore expands, one
  // level deeper, into these nine default sets.
  core.sets.emplace("default", std::vector<std::string>{"core:path:default", "core:event:default",
                                                        "core:window:default", "core:webview:default",
                                                        "core:app:default", "core:image:default",
                                                        "core:resources:default", "core:menu:default",
                                                        "core:tray:default"});
  // clang-format on
  c.push_back(std::move(core));

  // Ask and confirm stay out of the default set; only message, save and open are granted by
  // "dialog:default".
  PermissionFamily dialog = family("dialog", "dialog", {"message", "ask", "confirm", "open", "save"},
                                   {"allow-message", "allow-save", "allow-open"});
  // Asking and confirming show a message box too.
  dialog.extras.emplace("allow-ask", PermissionFamily::Extra{{"message", "ask"}, {}});
  // Extras are looked up before the derived "allow-" identifiers, so "dialog:allow-ask" grants
  // both message and ask, not ask alone.
  dialog.extras.emplace("allow-confirm", PermissionFamily::Extra{{"message", "confirm"}, {}});
  c.push_back(std::move(dialog));

  PermissionFamily opener = family("opener", "opener", {"open_url", "open_path", "reveal_item_in_dir"},
                                   {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  // This extra grants no operation, only allow entries in the opener plugin's scope; because it is
  // in the default set, "opener:default" adds these four URL patterns.
  opener.extras.emplace("allow-default-urls",
                        PermissionFamily::Extra{{},
                                                {Json{{"url", "mailto:*"}}, Json{{"url", "tel:*"}},
                                                 Json{{"url", "http://*"}}, Json{{"url", "https://*"}}}});
  c.push_back(std::move(opener));

  c.push_back(family("process", "process", {"exit", "restart"}, {"allow-exit", "allow-restart"}));
  c.push_back(family("updater", "updater", {"check", "download", "install", "download_and_install"},
                     {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
  return c;
}

// Linear search; the pointer refers into the static catalogue and stays valid for the rest of the
// process.
const PermissionFamily* find_family(std::string_view name) {
  for (const PermissionFamily& f : permission_catalogue()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

struct Resolved {
  // A set, so an operation reached twice within one capability (through a set and by name) is
  // granted only once.
  std::set<std::string> operations;  // full names
  std::map<std::string, Scope, std::less<>> scopes;
};

// Resolves "FAMILY:IDENTIFIER" into operations and scope entries.
std::optional<std::string> resolve_reference(std::string_view reference, Resolved& out, int depth = 0) {
  // rfind splits at the last colon, so a family name may itself contain one:
  // "core:app:allow-version" becomes family "core:app" and id "allow-version". The depth bound
  // means nesting deeper than eight levels fails as an unknown permission, which also stops a set
  // that names itself.
  const auto colon = reference.rfind(':');
  if (colon == std::string_view::npos || depth > 8) return fmt::format("unknown permission {}", reference);
  const std::string_view family_name = reference.substr(0, colon);
  const std::string_view id = reference.substr(colon + 1);
  const PermissionFamily* f = find_family(family_name);
  if (f == nullptr) return fmt::format("unknown permission {}", reference);
  // Order of lookup is sets, extras, then "allow-<op>", so a set or extra whose name matches a
  // derived identifier shadows it.
  if (const auto set = f->sets.find(id); set != f->sets.end()) {
    for (const std::string& member : set->second) {
      // A member without ':' is relative to this family: "allow-exit" in the process default set
      // resolves as "process:allow-exit".
      const std::string full = member.find(':') == std::string::npos ? f->name + ":" + member : member;
      if (auto error = resolve_reference(full, out, depth + 1)) return error;
    }
    return std::nullopt;
  }
  if (const auto extra = f->extras.find(id); extra != f->extras.end()) {
    // Operation names take the form the call gate checks, "plugin:<plugin>|<op>", e.g.
    // "plugin:dialog|message".
    for (const std::string& op : extra->second.operations) out.operations.insert("plugin:" + f->plugin + "|" + op);
    if (!extra->second.scope_allow.empty()) {
      // Appends without removing duplicates; the same pattern listed twice stays twice.
      Scope& scope = out.scopes[f->plugin];
      scope.allow.insert(scope.allow.end(), extra->second.scope_allow.begin(), extra->second.scope_allow.end());
    }
    return std::nullopt;
  }
  if (id.starts_with("allow-")) {
    for (const std::string& op : f->operations) {
      // Compares with the part after "allow-": "allow-emit-to" gives "emit-to", which equals
      // dashed("emit_to"). Identifiers with any other prefix fall through to the error.
      if (dashed(op) == id.substr(6)) {
        out.operations.insert("plugin:" + f->plugin + "|" + op);
        return std::nullopt;
      }
    }
  }
  return fmt::format("unknown permission {}", reference);
}

// "*" matches any label; otherwise only an exact match counts, with no partial wildcards.
bool label_matches(const std::vector<std::string>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return p == "*" || p == label; });
}

}  // namespace

const std::vector<PermissionFamily>& permission_catalogue() {
  // Built on first use and shared afterwards; C++ guarantees that the initialisation of a
  // function-local static happens once, even when threads race.
  static const std::vector<PermissionFamily> catalogue = build_catalogue();
  return catalogue;
}

std::expected<AccessTable, std::string> resolve_capabilities(const std::vector<Capability>& capabilities) {
  AccessTable table;
  for (const Capability& cap : capabilities) {
    Resolved resolved;
    for (const std::string& reference : cap.permissions) {
      // A single unknown reference fails the whole table with its message, e.g. "unknown
      // permission core:app:allow-nothing".
      if (auto error = resolve_reference(reference, resolved)) return std::unexpected(std::move(*error));
    }
    // One grant per capability, shared by all the operations it resolves to; its origin is local
    // only when the capability says so.
    const Grant grant{cap.windows, cap.webviews, cap.local ? CallOrigin::local : CallOrigin::remote};
    // Each capability that grants an operation appends its own grant, so an operation can carry
    // several grants with different labels or origins.
    for (const std::string& op : resolved.operations) table.allowed[op].push_back(grant);
    for (auto& [plugin, scope] : resolved.scopes) {
      // Scopes are merged across capabilities per plugin, with no link to the windows or origin of
      // the capability that added them.
      Scope& into = table.plugin_scopes[plugin];
      into.allow.insert(into.allow.end(), scope.allow.begin(), scope.allow.end());
      into.deny.insert(into.deny.end(), scope.deny.begin(), scope.deny.end());
    }
  }
  return table;
}

bool has_access(const AccessTable& table, std::string_view name, CallOrigin origin, std::string_view window,
                std::string_view webview) {
  auto applies = [&](const std::vector<Grant>& grants) {
    return std::any_of(grants.begin(), grants.end(), [&](const Grant& g) {
      // A grant applies only to its own origin, so a local grant does not admit a remote call; a
      // match in either label list is enough.
      return g.origin == origin && (label_matches(g.webviews, webview) || label_matches(g.windows, window));
    });
  };
  // A deny that applies wins, even when an allow for the same name also applies.
  if (const auto denied = table.denied.find(name); denied != table.denied.end() && applies(denied->second)) {
    return false;
  }
  const auto allowed = table.allowed.find(name);
  // A name with no entry is refused, so an operation no capability resolves to is never allowed.
  return allowed != table.allowed.end() && applies(allowed->second);
}

std::string not_allowed_by_acl(std::string_view name) {
  return fmt::format("Command {} not allowed by ACL", quoted_value(name));
}

}  // namespace velloran
