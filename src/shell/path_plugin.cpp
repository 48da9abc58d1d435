// The path family: well-known folders by name, and joining, normalising and
// taking apart paths as text.
#include <fmt/format.h>

#include "shell/plugins.hpp"
#include "util/quoted_value.hpp"

namespace velloran {
namespace {

constexpr std::string_view kUnknownDirectory = "Unknown directory {}.";
constexpr std::string_view kNoParent = "Path {} has no parent.";
constexpr std::string_view kNoFileName = "Path {} has no file name.";

std::expected<std::filesystem::path, std::string> home_dir() {
  const char* home = g_get_home_dir();
  if (home == nullptr || *home == '\0') return std::unexpected(fmt::format(fmt::runtime(kUnknownDirectory), "home"));
  return std::filesystem::path(home);
}

// When the user folder is not set, the call gives null and the fallback under home is used
// instead.
std::filesystem::path user_dir(GUserDirectory which, const std::filesystem::path& fallback) {
  const char* dir = g_get_user_special_dir(which);
  return dir != nullptr ? std::filesystem::path(dir) : fallback;
}

// Well-known folders by name ("appData", "download", "temp", ...).
std::expected<std::filesystem::path, std::string> resolve_directory(const Shell& shell, std::string_view name) {
  const std::filesystem::path data = g_get_user_data_dir();
  const std::filesystem::path config = g_get_user_config_dir();
  const std::filesystem::path cache = g_get_user_cache_dir();
  // The application identifier names the subfolder inside the config, cache and log folders.
  const std::string id = shell.context().config.identifier;
  // Home is looked up before any name is matched, so a missing home makes every name fail, not
  // only "home".
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  if (name == "home") return *home;
  if (name == "data" || name == "localData") return data;
  if (name == "config") return config;
  if (name == "cache") return cache;
  if (name == "appData" || name == "appLocalData") return shell.app_data_dir();
  if (name == "appConfig") return config / id;
  if (name == "appCache") return cache / id;
  // For example, with data /d and identifier ab, the log folder is /d/ab/logs.
  if (name == "appLog") return data / id / "logs";
  if (name == "resource") return shell.resource_dir();
  if (name == "temp") return std::filesystem::path(g_get_tmp_dir());
  if (name == "executable") return shell.executable().parent_path();
  if (name == "font") return data / "fonts";
  if (name == "runtime") {
    return std::filesystem::path(g_get_user_runtime_dir());
  }
  if (name == "audio") return user_dir(G_USER_DIRECTORY_MUSIC, *home / "Music");
  if (name == "desktop") return user_dir(G_USER_DIRECTORY_DESKTOP, *home / "Desktop");
  if (name == "document") return user_dir(G_USER_DIRECTORY_DOCUMENTS, *home / "Documents");
  if (name == "download") return user_dir(G_USER_DIRECTORY_DOWNLOAD, *home / "Downloads");
  if (name == "picture") return user_dir(G_USER_DIRECTORY_PICTURES, *home / "Pictures");
  if (name == "public") return user_dir(G_USER_DIRECTORY_PUBLIC_SHARE, *home / "Public");
  if (name == "template") return user_dir(G_USER_DIRECTORY_TEMPLATES, *home / "Templates");
  if (name == "video") return user_dir(G_USER_DIRECTORY_VIDEOS, *home / "Videos");
  // The unknown name is shown quoted in the error.
  return std::unexpected(fmt::format(fmt::runtime(kUnknownDirectory), quoted_value(name)));
}

// Paths go back to the page as plain strings.
Json path_json(const std::filesystem::path& p) { return p.string(); }

}  // namespace

Plugin path_plugin() {
  Operations ops;
  ops["resolve_directory"] = immediate([](OpCall& c) -> OpResult {
    OpArgs a(c);
    auto directory = a.text("directory");
    if (!directory) return std::unexpected(directory.error());
    auto rest = a.optional_text("path");
    if (!rest) return std::unexpected(rest.error());
    auto dir = resolve_directory(*c.shell, *directory);
    if (!dir) return std::unexpected(dir.error());
    // The optional path is joined onto the folder. An absolute one replaces the folder, following
    // std::filesystem's `/`.
    return path_json(*rest ? *dir / **rest : *dir);
  });
  ops["resolve"] = immediate([](OpCall& c) -> OpResult {
    auto paths = OpArgs(c).text_list("paths");
    if (!paths) return std::unexpected(paths.error());
    std::error_code ec;
    // Starts from the working directory. If that lookup fails, ec is set and `out` starts empty,
    // so the result is built from the arguments alone.
    std::filesystem::path out = std::filesystem::current_path(ec);
    for (const std::string& p : *paths) out /= p;  // an absolute part starts over
    return path_json(out.lexically_normal());
  });
  ops["normalize"] = immediate([](OpCall& c) -> OpResult {
    auto path = OpArgs(c).text("path");
    if (!path) return std::unexpected(path.error());
    // lexically_normal leaves an empty path empty, so an empty input is answered with "." here.
    if (path->empty()) return ".";
    std::string out = std::filesystem::path(*path).lexically_normal().string();
    // lexically_normal turns a trailing ".." or "." into a trailing slash. For example, "a/b/.."
    // becomes "a/", which is trimmed to "a" because the input had no slash. "/" stays because its
    // size is 1.
    if (out.size() > 1 && out.ends_with('/') && !path->ends_with('/')) out.pop_back();
    return out;
  });
  ops["join"] = immediate([](OpCall& c) -> OpResult {
    auto paths = OpArgs(c).text_list("paths");
    if (!paths) return std::unexpected(paths.error());
    std::string joined;
    for (const std::string& p : *paths) {
      // Empty parts are skipped, and a slash is added only when the text so far lacks one, so
      // {"a/", "", "b"} gives "a/b".
      if (p.empty()) continue;
      if (!joined.empty() && !joined.ends_with('/')) joined += '/';
      joined += p;
    }
    // When every part is empty, the result is ".".
    if (joined.empty()) return ".";
    return std::filesystem::path(joined).lexically_normal().string();
  });
  ops["dirname"] = immediate([](OpCall& c) -> OpResult {
    auto path = OpArgs(c).text("path");
    if (!path) return std::unexpected(path.error());
    std::filesystem::path p(*path);
    // A trailing slash leaves an empty filename, so it is stripped first and "a/b/" yields "a"
    // just like "a/b". A root is not stripped.
    if (p.filename().empty() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    // Single relative names such as "a", and roots such as "/", have no parent and are refused.
    if (!p.has_parent_path() || p == p.root_path()) return std::unexpected(fmt::format(fmt::runtime(kNoParent), *path));
    return path_json(p.parent_path());
  });
  ops["extname"] = immediate([](OpCall& c) -> OpResult {
    auto path = OpArgs(c).text("path");
    if (!path) return std::unexpected(path.error());
    const std::string ext = std::filesystem::path(*path).extension().string();
    // extension() keeps the dot, so anything shorter than two characters means there is no
    // extension. "a." gives "." and is refused, while "a.tar.gz" gives "gz".
    if (ext.size() < 2) return std::unexpected(fmt::format("Path {} has no extension.", *path));
    return ext.substr(1);
  });
  ops["basename"] = immediate([](OpCall& c) -> OpResult {
    OpArgs a(c);
    auto path = a.text("path");
    if (!path) return std::unexpected(path.error());
    auto ext = a.optional_text("ext");
    if (!ext) return std::unexpected(ext.error());
    std::filesystem::path p(*path);
    if (p.filename().empty() && p.has_parent_path()) p = p.parent_path();
    std::string name = p.filename().string();
    if (name.empty() || name == "..") return std::unexpected(fmt::format(fmt::runtime(kNoFileName), *path));
    // The suffix is cut only when it is shorter than the name. "a.txt" with ".txt" gives "a", but
    // ".txt" with ".txt" stays ".txt".
    if (*ext && !(*ext)->empty() && name.size() > (*ext)->size() && name.ends_with(**ext)) {
      name.resize(name.size() - (*ext)->size());
    }
    return name;
  });
  ops["is_absolute"] = immediate([](OpCall& c) -> OpResult {
    auto path = OpArgs(c).text("path");
    if (!path) return std::unexpected(path.error());
    // Uses the platform's rules; on POSIX only a leading slash makes a path absolute.
    return std::filesystem::path(*path).is_absolute();
  });
  // There is no page script and no set-up step.
  return Plugin{"path", std::move(ops), {}, {}};
}

}  // namespace velloran
