#include "util/private_files.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

bool open_to_others(const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  return (st.st_mode & S_IWGRP) != 0 && !is_private_group(st.st_gid);
}
bool sticky(const struct stat& st) { return (st.st_mode & S_ISVTX) != 0; }

std::string other_owner(const struct stat& st) { return fmt::format("it belongs to user {}", st.st_uid); }

std::optional<std::string> file_refusal(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::string("it is not a regular file");
  if (!owner_is_trusted(st)) return other_owner(st);
  if (open_to_others(st)) return std::string("other users may write to it");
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

std::optional<std::string> others_can_change_folder(const fs::path& folder, StickyFolder sticky_folder) {
  std::error_code ec;
  // Without links, so that each folder above is one that a lookup passes.
  const fs::path real = fs::canonical(folder, ec);
  if (ec) return fmt::format("it cannot be looked at: {}", os_error_text(ec));
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return fmt::format("it cannot be looked at: {}", last_os_error_text());
  if (!S_ISDIR(st.st_mode)) return std::string("it is not a folder");
  if (!owner_is_trusted(st)) return other_owner(st);
  if (open_to_others(st) && !(sticky_folder == StickyFolder::private_ && sticky(st))) {
    return std::string("other users may write to it");
  }
  // Whoever may write a folder above can rename what it holds and put a
  // folder of their own in its place, unless that folder is sticky.
  for (fs::path above = real.parent_path();; above = above.parent_path()) {
    if (::lstat(above.c_str(), &st) != 0) {
      return fmt::format("{}, a folder above it, cannot be looked at: {}", above.string(), last_os_error_text());
    }
    if (!owner_is_trusted(st)) {
      return fmt::format("{}, a folder above it, belongs to user {}", above.string(), st.st_uid);
    }
    if (open_to_others(st) && !sticky(st)) {
      return fmt::format("other users may write to {}, a folder above it", above.string());
    }
    if (above == above.parent_path()) break;
  }
  return std::nullopt;
}

std::optional<std::string> others_can_change_file(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fmt::format("it cannot be looked at: {}", last_os_error_text());
  }
  return file_refusal(st);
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
  if (auto refusal = file_refusal(st)) return std::unexpected(std::move(*refusal));
  return fd;
}

}  // namespace velloran
