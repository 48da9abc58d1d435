#include "util/locked_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <random>

#include <fmt/format.h>

namespace velloran {
namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` in `dir` is still the file open as `fd`.
bool still_named(int dir, const std::string& name, int fd) {
  struct stat named {};
  struct stat opened {};
  return ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
         opened.st_nlink > 0 && same_file(named, opened);
}

// An unnamed file, locked, then given its name: nothing can take it before
// it is held. None where the file system has no unnamed files (or /proc,
// through which the name is given, is missing); the errno of a real
// failure (no room, no right to make a file there).
std::expected<std::optional<LockedFile>, int> create_unnamed_first(
    int dir, const std::function<std::string(std::uint32_t)>& name_for, int access) {
  UniqueFd fd(::openat(dir, ".", O_TMPFILE | access | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return std::nullopt;
    return std::unexpected(errno);
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(errno);
  const std::string self = fmt::format("/proc/self/fd/{}", fd.get());
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = name_for(rd());
    if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return LockedFile{std::move(fd), std::move(name)};
    }
    if (errno == EEXIST) continue;
    if (errno == ENOENT || errno == EXDEV || errno == EOPNOTSUPP) return std::nullopt;
    return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::expected<LockedFile, int> create_locked_file(int dir, const std::function<std::string(std::uint32_t)>& name_for,
                                                  int access) {
  auto unnamed = create_unnamed_first(dir, name_for, access);
  if (!unnamed) return std::unexpected(unnamed.error());
  if (*unnamed) return std::move(**unnamed);
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    LockedFile file{UniqueFd(), name_for(rd())};
    file.fd.reset(::openat(dir, file.name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.fd) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno);
    }
    // A sweep may have taken the name between the create and the lock; then
    // the file is gone (or going) and another is made.
    if (::flock(file.fd.get(), LOCK_EX | LOCK_NB) == 0 && still_named(dir, file.name, file.fd.get())) return file;
  }
  return std::unexpected(EEXIST);
}

void remove_unlocked_files(int dir, const std::function<bool(std::string_view)>& is_leftover) {
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  const std::unique_ptr<DIR, DirCloser> listing(::fdopendir(listed));
  if (!listing) {
    ::close(listed);
    return;
  }
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (!is_leftover(name)) continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    const UniqueFd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!file || ::fstat(file.get(), &opened) != 0 || !same_file(st, opened)) continue;
    // A file that a live write holds stays; the name must still be the file
    // locked when it goes.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0 && still_named(dir, name, file.get())) {
      ::unlinkat(dir, name.c_str(), 0);
    }
  }
}

}  // namespace velloran
