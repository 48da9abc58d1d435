/*
 * Copies a deploy target's bundled runtime from the resource folder into the app data folder and
 * reports where it landed. prepare_deploy_workspace checks the target name and finds
 * resources/deploy/<target>. It then copies the engine tree and the target tree through
 * copy_dir_recursive. Last, it compares a version marker in the copied workspace with the app
 * version. copy_dir_recursive only adds and overwrites, so what already stands in the destination
 * survives, such as a node_modules folder it never copies.
 */
#include "system/deploy_workspace.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "system/files.hpp"
#include "util/identity.hpp"
#include "util/os_error.hpp"
#include "util/quoted_value.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

constexpr std::string_view kMarker = ".corvek-runtime-version";

bool is_skipped(std::string_view name) { return name == "dist" || name == "cdk.out" || name == "node_modules"; }

bool is_dir_following_links(const std::filesystem::path& p) {
  // stat, not lstat, is used, so a link to a folder counts as a folder and its contents are copied
  // as a real folder tree.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string display(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

}  // namespace

OrderedJson to_reply(const DeployWorkspaceResult& r) {
  OrderedJson out = OrderedJson::object();
  out["path"] = r.path;
  out["version"] = r.version;
  out["dependenciesReady"] = r.dependencies_ready;
  return out;
}

std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& source,
                                                    const std::filesystem::path& destination) {
  if (auto made = create_dir_all(destination); !made) {
    return std::unexpected(fmt::format("Could not create folder '{}': {}", display(destination), made.error()));
  }
  auto read_failure = [&](int err) {
    return std::unexpected(fmt::format("Could not read folder '{}': {}", display(source), os_error_text(err)));
  };
  DIR* dir = ::opendir(source.c_str());
  if (dir == nullptr) return read_failure(errno);
  // The closer runs on every return, each early error return below included.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};

  for (;;) {
    // readdir returns null both at the end and on error, and only a set errno tells them apart,
    // hence the reset before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return read_failure(errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || is_skipped(name)) continue;
    const std::filesystem::path from = source / name;
    const std::filesystem::path to = destination / name;
    // Folders recurse, and a failure deep inside ends the whole copy with that error, leaving
    // whatever was copied so far.
    if (is_dir_following_links(from)) {
      if (auto copied = copy_dir_recursive(from, to); !copied) return copied;
      continue;
    }
    ::unlink(to.c_str());  // usually absent; a failure shows in the copy below
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(fmt::format("Could not copy '{}': {}", display(from), os_error_text(ec)));
  }
  return {};
}

std::expected<DeployWorkspaceResult, std::string> prepare_deploy_workspace(AppHandle& app, const std::string& target) {
  if (target != "cloud" && target != "cloud-aws") {
    return std::unexpected(fmt::format("'{}' is not a deploy target.", quoted_value(target)));
  }
  auto resources = app.resource_dir();
  if (!resources)
    return std::unexpected(fmt::format("Could not locate the bundled deploy runtime: {}", resources.error()));
  const std::filesystem::path source = *resources / "deploy";
  // Only the target tree is checked here; a missing engine tree shows up as a read failure from
  // the copy.
  if (!is_dir_following_links(source / target)) {
    return std::unexpected(fmt::format("This build does not carry the {} deploy runtime (looked in '{}').", target,
                                       display(source)));
  }
  auto data = app.app_data_dir();
  if (!data) return std::unexpected(fmt::format("Could not locate the app data folder: {}", data.error()));
  const std::filesystem::path destination = *data / "deploy";

  // The engine is copied first, then the target. A failure in either returns its message unchanged
  // and leaves the partial copy in place.
  if (auto copied = copy_dir_recursive(source / "engine", destination / "engine"); !copied) {
    return std::unexpected(copied.error());
  }
  const std::filesystem::path workspace = destination / target;
  if (auto copied = copy_dir_recursive(source / target, workspace); !copied) return std::unexpected(copied.error());

  DeployWorkspaceResult result{display(workspace), std::string(kAppVersion), false};
  // The workspace is ready only when the trimmed marker equals this build's version and
  // node_modules is a folder there; a missing or unreadable marker leaves it false. Copying skips
  // node_modules, so that folder can only come from earlier work in the workspace.
  if (auto marker = read_utf8_file(workspace / kMarker)) {
    result.dependencies_ready = trim_white_space(*marker) == kAppVersion &&
                                is_dir_following_links(workspace / "node_modules");
  }
  return result;
}

}  // namespace velloran
