#include "util/private_files.hpp"

#include <endian.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/limits.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "util/os_error.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

bool owner_is_trusted(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

// Whether `gid` is this user's own private group (the user's primary group,
// of the user's name, listing no other member), as Debian makes one for
// each user; then a folder its group may write is the user's alone, as many
// are under a umask of 002.
bool is_private_group(gid_t gid) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* user = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &user) != 0 || user == nullptr) return false;
  if (user->pw_gid != gid) return false;
  const std::string name = user->pw_name;
  group gr{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  return name == found->gr_name && (found->gr_mem == nullptr || found->gr_mem[0] == nullptr);
}

// What an inode is looked at through: its name (a link is not followed) or
// a descriptor open on it.
struct Inode {
  const char* path = nullptr;
  int fd = -1;
};

// Whether an access list (a POSIX ACL, which the kernel keeps as the
// attribute "system.posix_acl_access") lets anyone but us write: a named
// user, a named group or the owning group that is not our private one, each
// as the list's mask leaves it. With a list, the mode's group bits are that
// mask and say nothing of the group itself. None when the inode has no list.
// A list that cannot be read or understood counts as open.
std::optional<bool> acl_lets_others_write(Inode at, const struct stat& st) {
  static constexpr const char* kAccessAcl = "system.posix_acl_access";
  std::vector<char> acl(XATTR_SIZE_MAX);
  const ssize_t n = at.path != nullptr ? ::lgetxattr(at.path, kAccessAcl, acl.data(), acl.size())
                                       : ::fgetxattr(at.fd, kAccessAcl, acl.data(), acl.size());
  if (n < 0) {
    if (errno == ENODATA || errno == ENOTSUP) return std::nullopt;
    return true;
  }
  const auto size = static_cast<std::size_t>(n);
  posix_acl_xattr_header header{};
  if (size < sizeof header || (size - sizeof header) % sizeof(posix_acl_xattr_entry) != 0) return true;
  std::memcpy(&header, acl.data(), sizeof header);
  if (le32toh(header.a_version) != POSIX_ACL_XATTR_VERSION) return true;
  bool mask_writes = true;  // a list without named entries has no mask
  bool others_write = false;
  for (std::size_t at_entry = sizeof header; at_entry < size; at_entry += sizeof(posix_acl_xattr_entry)) {
    posix_acl_xattr_entry entry{};
    std::memcpy(&entry, acl.data() + at_entry, sizeof entry);
    const unsigned tag = le16toh(entry.e_tag);
    const bool writes = (le16toh(entry.e_perm) & ACL_WRITE) != 0;
    const std::uint32_t id = le32toh(entry.e_id);
    if (tag == ACL_MASK) {
      mask_writes = writes;
    } else if (tag == ACL_USER) {
      others_write = others_write || (writes && id != ::geteuid() && id != 0);
    } else if (tag == ACL_GROUP) {
      others_write = others_write || (writes && !is_private_group(id));
    } else if (tag == ACL_GROUP_OBJ) {
      others_write = others_write || (writes && !is_private_group(st.st_gid));
    }
  }
  return others_write && mask_writes;
}

bool open_to_others(const struct stat& st, Inode at) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  if (const auto by_acl = acl_lets_others_write(at, st)) return *by_acl;
  return (st.st_mode & S_IWGRP) != 0 && !is_private_group(st.st_gid);
}
bool sticky(const struct stat& st) { return (st.st_mode & S_ISVTX) != 0; }

std::string other_owner(const struct stat& st) { return fmt::format("it belongs to user {}", st.st_uid); }

std::optional<std::string> file_refusal(const struct stat& st, Inode at) {
  if (!S_ISREG(st.st_mode)) return std::string("it is not a regular file");
  if (!owner_is_trusted(st)) return other_owner(st);
  if (open_to_others(st, at)) return std::string("other users may write to it");
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> make_private_folders(const fs::path& folder) {
  if (folder.empty()) return std::unexpected(os_error_text(ENOENT));
  std::vector<fs::path> missing;
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return std::unexpected(last_os_error_text());
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno != EEXIST) return std::unexpected(last_os_error_text());
      continue;  // made meanwhile by someone else: the caller's checks look at it
    }
    // The umask may have taken the owner's own bits.
    if (::chmod(it->c_str(), 0700) != 0) return std::unexpected(last_os_error_text());
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(last_os_error_text());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(ENOTDIR));
  return {};
}

std::expected<CheckedFolder, std::string> open_unchangeable_folder(const fs::path& folder, StickyFolder sticky_folder) {
  std::error_code ec;
  // Without links, so that each folder above is one that a lookup passes.
  fs::path real = fs::canonical(folder, ec);
  if (ec) return std::unexpected(fmt::format("it cannot be looked at: {}", os_error_text(ec)));
  UniqueFd fd(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOTDIR) return std::unexpected(std::string("it is not a folder"));
    return std::unexpected(fmt::format("it cannot be looked at: {}", last_os_error_text()));
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    return std::unexpected(fmt::format("it cannot be looked at: {}", last_os_error_text()));
  }
  if (!owner_is_trusted(opened)) return std::unexpected(other_owner(opened));
  if (open_to_others(opened, Inode{.fd = fd.get()}) && !(sticky_folder == StickyFolder::private_ && sticky(opened))) {
    return std::unexpected(std::string("other users may write to it"));
  }
  // Whoever may write a folder above can rename what it holds and put a
  // folder of their own in its place, unless that folder is sticky.
  struct stat st {};
  for (fs::path above = real.parent_path();; above = above.parent_path()) {
    if (::lstat(above.c_str(), &st) != 0) {
      return std::unexpected(fmt::format("{}, a folder above it, cannot be looked at: {}", above.string(),
                                         last_os_error_text()));
    }
    if (!owner_is_trusted(st)) {
      return std::unexpected(fmt::format("{}, a folder above it, belongs to user {}", above.string(), st.st_uid));
    }
    if (open_to_others(st, Inode{.path = above.c_str()}) && !sticky(st)) {
      return std::unexpected(fmt::format("other users may write to {}, a folder above it", above.string()));
    }
    if (above == above.parent_path()) break;
  }
  // No one else can now change the way to it: the name still leads to the
  // folder opened, or something took its place between the two looks.
  if (::lstat(real.c_str(), &st) != 0 || st.st_dev != opened.st_dev || st.st_ino != opened.st_ino) {
    return std::unexpected(std::string("it was replaced while it was looked at"));
  }
  return CheckedFolder{std::move(fd), std::move(real)};
}

std::optional<std::string> others_can_change_folder(const fs::path& folder, StickyFolder sticky_folder) {
  auto checked = open_unchangeable_folder(folder, sticky_folder);
  if (!checked) return std::move(checked.error());
  return std::nullopt;
}

std::optional<std::string> others_can_change_file(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fmt::format("it cannot be looked at: {}", last_os_error_text());
  }
  return file_refusal(st, Inode{.path = file.c_str()});
}

std::expected<UniqueFd, std::string> open_private_file(const fs::path& file, int flags) {
  UniqueFd fd(::open(file.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == ENOENT && (flags & O_CREAT) == 0) return UniqueFd();
    // A link, or a pipe without a reader.
    if (errno == ELOOP || errno == ENXIO) return std::unexpected(std::string("it is not a regular file"));
    return std::unexpected(last_os_error_text());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_os_error_text());
  if (auto refusal = file_refusal(st, Inode{.fd = fd.get()})) return std::unexpected(std::move(*refusal));
  return fd;
}

}  // namespace velloran
