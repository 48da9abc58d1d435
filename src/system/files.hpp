// File-system pieces shared by the workflow-file and deploy commands. Errors
// are the system's texts, "{description} (os error {code})".
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velloran {

// The path without its last component, as text ("a/b/c" -> "a/b",
// "c" -> "", "/c" -> "/").
std::string parent_of(std::string_view path);

// Creates the folder with every missing ancestor; existing folders are fine.
std::expected<void, std::string> create_dir_all(const std::filesystem::path& dir);

// What read_utf8_file reads at most. The file goes to the page whole, as one
// string: 64 MiB is far beyond any workflow or text file the page opens, and
// bounds what a wrong path (a large log, a disk image) can cost in memory.
inline constexpr std::size_t kMaxReadFileBytes = std::size_t{64} << 20;

// Reads a whole file that must be UTF-8. Only a regular file (or a link to
// one) is read: a pipe, a device or a socket is refused at once, never waited
// on, and so is a file of more than `max_bytes`.
std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& file,
                                                       std::size_t max_bytes = kMaxReadFileBytes);

// Replaces the file's content as one step: the bytes go to a new file in the
// same folder (".NAME.XXXXXXXX.tmp", readable by us alone until it is
// whole, locked from before it has its name until the rename), which is then
// renamed over the target with the target's owner and permission bits, so
// that a failure leaves the old content whole; a new file gets the mode the
// umask gives. Where the owner cannot be kept (we are not root), neither are
// a set-user-id bit given for another owner nor a set-group-id bit given for
// another group. The temporary files that killed writes of the same name
// left behind are removed first (locked_files.hpp).
//
// - A symbolic link at the path is written through to the file it names,
//   each link on the way only where the kernel's rule for shared folders
//   lets it be followed: not a link in a sticky folder that everyone may
//   write, unless it is ours or the folder owner's ("Permission denied").
//   Links among the folders of the path are the kernel's to follow.
// - By the same rule for files, an existing file in such a folder is
//   written over only when it is ours or the folder owner's.
// - Only a regular file is written: a folder, a pipe, a socket or a device
//   at the path is refused at once, never opened to wait on.
// - In place, as the target's other names require or where the folder takes
//   no new file but the file may be written: a file with several hard links,
//   a writable file in a folder we may not write, and one that the folder
//   lets us write but not replace (the folder owner's file in a sticky
//   folder). A failure there can leave the file partly written.
std::expected<void, std::string> replace_file(const std::filesystem::path& file, std::string_view content);

}  // namespace velloran
