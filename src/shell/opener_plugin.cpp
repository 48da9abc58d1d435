// Opening URLs and files with the system's handler (xdg-open, which picks the
// default browser, mail or telephony program), revealing files in the file
// manager, and the page script that takes over clicks on links that ask for a
// new window.
#include <fmt/format.h>

#include "glib/handles.hpp"
#include "shell/plugins.hpp"

namespace velloran {
namespace {

constexpr std::string_view kNotAllowed = "Not allowed to open url {}";
constexpr std::string_view kNotAllowedWith = "Not allowed to open url {} with {}";
constexpr std::string_view kOpenFailed = "Failed to open {}: {}";
constexpr std::string_view kNoItem = "Failed to reveal {}: no such file or folder";

// A primary click the page left alone, on a link that asks for a new window
// (target "_blank", or Ctrl or Shift held), to a web, mail or telephone
// address: the system's handler opens it and the window stays where it is.
constexpr std::string_view kLinkScript = R"JS(
(function () {
  var internals = window.__VELLORAN_INTERNALS__;
  if (!internals) return;
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var path = event.composedPath();
    var link = null;
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node && node.nodeType === 1 && String(node.nodeName).toUpperCase() === 'A') { link = node; break; }
    }
    if (!link || !link.href) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    var url;
    try { url = new URL(link.href); } catch (e) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) === -1) return;
    event.preventDefault();
    internals.invoke('plugin:opener|open_url', { url: url.toString() });
  });
})();
)JS";

// "*" matches any run of characters, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool scope_matches(const std::vector<Json>& entries, std::string_view url) {
  for (const Json& e : entries) {
    const auto pattern = e.is_object() ? e.find("url") : e.end();
    if (pattern != e.end() && pattern->is_string() && glob_match(pattern->get_ref<const std::string&>(), url)) {
      return true;
    }
  }
  return false;
}

std::expected<void, std::string> launch_handler(const std::string& target) {
  const char* argv[] = {"xdg-open", target.c_str(), nullptr};
  GError* raw_error = nullptr;
  const gboolean ok = g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                             G_SPAWN_STDERR_TO_DEV_NULL),
                                    nullptr, nullptr, nullptr, &raw_error);
  const glib::ErrorPtr error(raw_error);
  if (!ok) return std::unexpected(fmt::format(fmt::runtime(kOpenFailed), target, error->message));
  return {};
}

void open_url(OpCall&& call) {
  OpArgs a(call);
  auto url = a.text("url");
  if (!url) return call.reply.reject(url.error());
  auto with = a.optional_text("with");
  if (!with) return call.reply.reject(with.error());
  const auto& scopes = call.shell->context().access.plugin_scopes;
  const auto scope = scopes.find("opener");
  const bool allowed = scope != scopes.end() && scope_matches(scope->second.allow, *url) &&
                       !scope_matches(scope->second.deny, *url);
  // Naming a program is refused too: the page may not choose what runs.
  if (!allowed || *with) {
    return call.reply.reject(*with ? fmt::format(fmt::runtime(kNotAllowedWith), *url, **with)
                                   : fmt::format(fmt::runtime(kNotAllowed), *url));
  }
  auto launched = launch_handler(*url);
  if (!launched) return call.reply.reject(launched.error());
  call.reply.resolve(nullptr);
}

// The file manager shows the items selected (org.freedesktop.FileManager1);
// without one on the session bus, the folder of the first item opens.
void reveal_items(OpCall&& call) {
  OpArgs a(call);
  std::vector<std::string> paths;
  if (!a.member("paths").is_null()) {
    auto list = a.text_list("paths");
    if (!list) return call.reply.reject(list.error());
    paths = std::move(*list);
  } else {
    auto one = a.text("path");
    if (!one) return call.reply.reject(one.error());
    paths.push_back(std::move(*one));
  }
  std::vector<std::string> uris;
  std::error_code ec;
  for (std::string& p : paths) {
    const std::filesystem::path absolute = std::filesystem::absolute(p, ec);
    if (ec || !std::filesystem::exists(absolute, ec)) return call.reply.reject(fmt::format(fmt::runtime(kNoItem), p));
    p = absolute.lexically_normal().string();
    const glib::CharPtr uri(g_filename_to_uri(p.c_str(), nullptr, nullptr));
    if (uri) uris.emplace_back(uri.get());
  }
  if (paths.empty()) return call.reply.resolve(nullptr);
  struct Pending {
    CallReply reply;
    std::string folder;
  };
  auto* pending = new Pending{std::move(call.reply), std::filesystem::path(paths.front()).parent_path().string()};
  // Without the file manager's answer, the folder opens instead.
  static constexpr auto fallback = [](Pending* p) {
    auto launched = launch_handler(p->folder);
    launched ? p->reply.resolve(nullptr) : p->reply.reject(launched.error());
    delete p;
  };
  const glib::ObjectPtr<GDBusConnection> bus(g_getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr
                                                 ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)
                                                 : nullptr);
  if (!bus) return fallback(pending);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const std::string& uri : uris) g_variant_builder_add(&items, "s", uri.c_str());
  g_dbus_connection_call(
      bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer p) {
        const glib::VariantPtr answer(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
        auto* state = static_cast<Pending*>(p);
        if (!answer) return fallback(state);
        state->reply.resolve(nullptr);
        delete state;
      },
      pending);
}

// Opening a file or folder by path; granted to no page here.
void open_path(OpCall&& call) {
  OpArgs a(call);
  auto path = a.text("path");
  if (!path) return call.reply.reject(path.error());
  auto launched = launch_handler(*path);
  if (!launched) return call.reply.reject(launched.error());
  call.reply.resolve(nullptr);
}

}  // namespace

Plugin opener_plugin(OpenerOptions options) {
  Plugin p{"opener", {}, options.intercept_links ? std::string(kLinkScript) : std::string(), {}};
  p.operations["open_url"] = open_url;
  p.operations["reveal_item_in_dir"] = reveal_items;
  p.operations["open_path"] = open_path;
  return p;
}

}  // namespace velloran
