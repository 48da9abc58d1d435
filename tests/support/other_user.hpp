// Acting as other local users, as root can: programs run under another uid
// with setpriv (no account needed), so that a test sees what the kernel lets
// one user do to another's files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velloran::testing {

// The application's user in these tests, and another local user.
inline constexpr uid_t kAppUid = 65534;
inline constexpr uid_t kOtherUid = 12345;

// Why programs cannot be run as other users here (not root, no setpriv), or
// nothing when they can: the reason a test skips with.
std::optional<std::string> cannot_switch_users();

// `argv` run as `uid`, with the group of the same number and no others.
std::vector<std::string> as_user(uid_t uid, std::vector<std::string> argv);

// Runs setfacl (Debian package acl) on `path` with `args`: {"-m",
// "u:12345:rwx"} gives another user an entry in its access list, {"-b"}
// removes every entry. The error says why it failed.
std::optional<std::string> setfacl(const std::filesystem::path& path, std::vector<std::string> args);

// A copy of the executable `exe` in `dir`, which every user can run (the
// build tree may lie in a folder that only its owner can enter). `dir` is
// opened to every user too.
std::filesystem::path runnable_copy(const std::filesystem::path& exe, const std::filesystem::path& dir);

}  // namespace velloran::testing
