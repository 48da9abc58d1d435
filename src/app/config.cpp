/*
 * Assembles the compiled-in configuration: one main window, a single capability bound to that
 * window, and the updater plugin's endpoint and key. The key comes from a build-time macro, and
 * the file does not compile without it. build_context starts from app_config, then checks the
 * development address, the version and the capability set in that order, returning the first
 * failure as text. Only when all three pass does it fill in the package identity, the resolved
 * access and the window icon.
 */
#include "app/config.hpp"

#include <glib.h>

#include <fmt/format.h>

#include "util/identity.hpp"

#ifndef VELLORAN_UPDATER_PUBKEY
#error "VELLORAN_UPDATER_PUBKEY must be set by the build"
#endif

namespace velloran {
namespace {

// The doubled braces are plain characters here, not format escapes: the string never goes through
// fmt and reaches the updater plugin's settings as written.
constexpr std::string_view kUpdateEndpoint =
    "https://updates.corvek.app/update/stable/{{target}}/{{arch}}/{{current_version}}";
constexpr std::string_view kDevUrl = "http://localhost:7322/";
constexpr std::string_view kFrontendDist = "../../frontend/dist/corvek/browser";

WindowSettings main_window() {
  WindowSettings w;
  // Must equal the window named in default_capability, or that capability covers no window.
  w.label = "main";
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.width = 1200;
  w.height = 800;
  w.min_width = 900;
  w.min_height = 600;
  w.theme = "dark";
  // Drags inside the window reach the page as web drag events.
  w.drag_drop_enabled = false;
  w.create = true;
  w.center = true;
  w.resizable = true;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.focus = true;
  w.visible = true;
  w.decorations = true;
  w.zoom_hotkeys_enabled = false;
  return w;
}

}  // namespace

Capability default_capability() {
  Capability c;
  c.identifier = "default";
  c.description = "What the application's own pages may call in the main window.";
  c.windows = {"main"};
  c.local = true;
  c.permissions = {"core:default", "dialog:default", "opener:default", "process:allow-restart", "updater:default"};
  return c;
}

AppConfig app_config() {
  AppConfig c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kAppVersion);
  c.identifier = std::string(kAppIdentifier);
  c.windows = {main_window()};
  c.csp = std::nullopt;
  c.freeze_prototype = false;
  c.dev_url = std::string(kDevUrl);
  c.frontend_dist = std::string(kFrontendDist);
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.plugins = Json::object();
  c.plugins["updater"] = Json{{"endpoints", Json::array({std::string(kUpdateEndpoint)})},
                              {"pubkey", VELLORAN_UPDATER_PUBKEY},
                              {"windows", {{"installMode", "quiet"}}}};
  return c;
}

std::expected<AppContext, std::string> build_context(UiAssetSet assets) {
  AppContext context;
  context.config = app_config();
  // Parsed only to check it; no GError is asked for, so the failure carries no reason of its own,
  // hence the message built here.
  GUri* dev = g_uri_parse(context.config.dev_url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (dev == nullptr) return std::unexpected(fmt::format("devUrl {} is not a valid URL", context.config.dev_url));
  g_uri_unref(dev);
  context.assets = assets;
  auto version = SemVer::parse(context.config.version);
  if (!version) return std::unexpected(fmt::format("version {} is not a semantic version", context.config.version));
  context.package = PackageIdentity{context.config.product_name, std::move(*version), std::string(kAppAuthors),
                                    std::string(kAppDescription), std::string(kPackageName)};
  // A permission the shell cannot resolve comes back as its error text, passed on unchanged.
  auto access = resolve_capabilities({default_capability()});
  if (!access) return std::unexpected(access.error());
  context.access = std::move(*access);
  context.default_window_icon = embedded_window_icon();
  return context;
}

}  // namespace velloran
