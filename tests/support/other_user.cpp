/*
 * Helpers for tests that run programs as other local users. One reports why switching users is
 * impossible here. One builds a setpriv command line for a uid. One runs setfacl on a path. One
 * copies an executable into a folder every user can enter and run.
 */
#include "support/other_user.hpp"

#include <unistd.h>

#include "process/child_process.hpp"

namespace velloran::testing {

std::optional<std::string> cannot_switch_users() {
  // Only root may set arbitrary real and effective ids, so other users skip with this reason.
  if (::geteuid() != 0) return "acting as another user needs root (as in CI)";
  if (::access("/usr/bin/setpriv", X_OK) != 0) return "setpriv is missing (Debian package util-linux)";
  return std::nullopt;
}

std::vector<std::string> as_user(uid_t uid, std::vector<std::string> argv) {
  const std::string id = std::to_string(uid);
  // The same number is used for uid and gid, and supplementary groups are dropped, so the child
  // holds only that one identity.
  std::vector<std::string> out{"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::optional<std::string> setfacl(const std::filesystem::path& path, std::vector<std::string> args) {
  // The path goes after the caller's arguments, as setfacl expects its files last.
  args.push_back(path.string());
  auto child = ChildProcess::start({.program = "/usr/bin/setfacl", .args = std::move(args)});
  if (!child) return "setfacl cannot run: " + child.error();
  const auto status = child->wait();
  if (!status || !status->success()) return "setfacl failed on " + path.string();
  return std::nullopt;
}

std::filesystem::path runnable_copy(const std::filesystem::path& exe, const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  // 0755 on the folder, so other users can enter it to reach the copy.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  const fs::path copy = dir / exe.filename();
  // Overwriting allows repeated runs into the same folder.
  fs::copy_file(exe, copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  return copy;
}

}  // namespace velloran::testing
