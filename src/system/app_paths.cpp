/*
 * Finds the resource folder from the running executable's path and the data folder from the
 * environment, returning an error text instead of a path when no source gives one.
 */
#include "system/app_paths.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "util/identity.hpp"

namespace velloran {
namespace {
constexpr std::string_view kUnknownPath = "unknown path";
}

std::expected<std::filesystem::path, std::string> default_resource_dir() {
  std::error_code ec;
  // The link names the running executable on Linux, so resources sit beside it. A failed read or a
  // path without a parent gives "unknown path".
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::unexpected(std::string(kUnknownPath));
  return exe.parent_path();
}

std::expected<std::filesystem::path, std::string> default_app_data_dir() {
  std::filesystem::path base;
  // An unset or relative XDG_DATA_HOME, an empty one included, falls through to HOME. An empty
  // HOME counts as unset.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    // A relative HOME would put the data wherever the process happens to run.
    if (!std::filesystem::path(home).is_absolute())
      return std::unexpected(fmt::format("HOME is a relative path ({})", home));
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return std::unexpected(std::string(kUnknownPath));
  }
  return base / kAppIdentifier;
}

}  // namespace velloran
