// What the shell is built from: the application's configuration, its
// identity, the embedded user interface, the page's access table and the
// default window icon. The application fills these in at build time
// (src/app); the shell reads them and changes none.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/assets.hpp"
#include "shell/capability.hpp"
#include "util/json.hpp"

namespace velloran {

// One window of the configuration. Sizes are logical pixels.
struct WindowSettings {
  std::string label;
  std::string url;  // an application path inside the embedded set
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  std::optional<int> max_width;
  std::optional<int> max_height;
  std::optional<std::string> theme;  // "dark" or "light"; nothing follows the system
  // The shell's own file-drop handling; off, drags reach the page as web
  // drag events.
  bool drag_drop_enabled = true;
  bool create = true;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool visible = true;
  bool decorations = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool zoom_hotkeys_enabled = false;
  bool javascript_disabled = false;
  bool incognito = false;
  std::optional<bool> devtools;  // not set: off
};

// A semantic version (major.minor.patch, an optional pre-release and build).
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers
  std::string build;

  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
  // Precedence: the build part is ignored, a pre-release sorts before the
  // release, numeric identifiers numerically and before alphanumeric ones.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  // No content security policy is applied when absent.
  std::optional<std::string> csp;
  bool freeze_prototype = false;
  std::string dev_url;        // the interface's development server
  std::string frontend_dist;  // the folder the packer took the interface from
  std::vector<std::string> bundle_icons;
  // Plugin name to its configuration section.
  Json plugins = Json::object();
};

struct AppContext {
  AppConfig config;
  PackageIdentity package;
  UiAssetSet assets;
  AccessTable access;
  WindowIcon default_window_icon;
};

}  // namespace velloran
