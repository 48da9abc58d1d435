// Folders and files that no other user of the machine can change: the
// application's data folder and what the back end keeps there, and the
// folders it downloads into. "Another user" is anyone but this process's
// user and root (root can change anything anyway). A folder or file its
// group may write is open to others, unless that group is the user's own
// private group (of the user's name, with no other member); so is one whose
// access list (a POSIX ACL) lets another user, or a group but that one,
// write to it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "util/unique_fd.hpp"

namespace velloran {

// Makes `folder` and every missing folder above it, each made private to this
// user (0700) whatever the umask; folders that exist are left as they are.
// The error is the system's text.
std::expected<void, std::string> make_private_folders(const std::filesystem::path& folder);

enum class StickyFolder {
  shared,   // a folder that others may write is theirs, sticky or not
  private_  // a sticky one is not: there others can neither rename nor remove what is ours
};

// A folder opened once, as it was checked, and its path without links.
struct CheckedFolder {
  UniqueFd fd;
  std::filesystem::path path;
};

// Opens `folder`, resolved without links, and refuses it when another user
// could change what it holds: it is theirs or open to their writes, or so is
// a folder above it, through which they could put a folder of their own in
// its place. Folders above it that are sticky count as private. The error
// says why; the folder must exist. The folder itself is judged through the
// descriptor, so what is done through it (the *at calls) is done in the
// folder checked, whatever becomes of the name or a link that led to it.
std::expected<CheckedFolder, std::string> open_unchangeable_folder(const std::filesystem::path& folder,
                                                                   StickyFolder sticky);

// Why another user could change what `folder` holds (as above), or none.
std::optional<std::string> others_can_change_folder(const std::filesystem::path& folder, StickyFolder sticky);

// Why another user could have written, or could write, `file`: it is not a
// regular file (a link, a pipe), it is theirs, or others may write to it.
// None when it is absent or private. Never follows a link or opens the file.
std::optional<std::string> others_can_change_file(const std::filesystem::path& file);

// Opens `file` with `flags` (O_RDONLY, O_WRONLY or O_RDWR, and O_CREAT to make
// it, mode 0600) without following a link or waiting on a pipe, and keeps it
// only when it is private as above. A missing file (without O_CREAT) is an
// empty descriptor. The error says why the file was refused, or is the
// system's text. Nothing is truncated: the caller does that once the file
// is known to be its own.
std::expected<UniqueFd, std::string> open_private_file(const std::filesystem::path& file, int flags);

}  // namespace velloran
