#include "system/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "util/locked_files.hpp"
#include "util/os_error.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace velloran {
namespace {

std::unexpected<std::string> os_failure(int err) { return std::unexpected(os_error_text(err)); }

constexpr std::string_view kNotRegular = "not a regular file";

// The kernel's rule for what stands in shared folders: in a sticky folder
// that everyone may write (such as /tmp), a link is followed
// (fs.protected_symlinks) and an existing file is opened to be written over
// (fs.protected_regular) only when it belongs to us or to the folder's
// owner. Applied whatever the system's settings, so that a link another
// user planted there never turns a write into one of our own folders, and a
// file of theirs never receives what we write.
bool ours_to_use(const std::filesystem::path& entry, const struct stat& entry_st) {
  const std::filesystem::path folder = entry.has_parent_path() ? entry.parent_path() : std::filesystem::path(".");
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0) return false;
  const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  return !shared || entry_st.st_uid == ::geteuid() || entry_st.st_uid == dir.st_uid;
}

// Follows symbolic links to the file they finally name (which may not
// exist), each one only where the kernel would follow it.
std::expected<std::filesystem::path, std::string> resolve_links(std::filesystem::path file) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return file;
    if (!ours_to_use(file, st)) return os_failure(EACCES);
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096), '\0');
    const ssize_t n = ::readlink(file.c_str(), target.data(), target.size());
    if (n < 0) return os_failure(errno);
    target.resize(static_cast<std::size_t>(n));
    std::filesystem::path next(target);
    file = next.is_absolute() ? next : file.parent_path() / next;
  }
  return os_failure(ELOOP);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The process's file-creation mask, read without changing it (umask(2)
// would, for every thread at once).
std::optional<mode_t> current_umask() {
  const UniqueFd f(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!f) return std::nullopt;
  char buf[4096];
  const ssize_t n = ::read(f.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  const std::string_view status(buf, static_cast<std::size_t>(n));
  constexpr std::string_view kField = "\nUmask:\t";
  const auto at = status.find(kField);
  if (at == std::string_view::npos) return std::nullopt;
  mode_t mask = 0;
  for (std::size_t i = at + kField.size(); i < status.size() && status[i] >= '0' && status[i] <= '7'; ++i) {
    mask = static_cast<mode_t>((mask << 3) | static_cast<mode_t>(status[i] - '0'));
  }
  return mask & 0777;
}

// A new file's temporary name: ".NAME.XXXXXXXX.tmp", eight hexadecimal digits.
std::string temp_name(std::string_view base, std::uint32_t tag) { return fmt::format(".{}.{:08x}.tmp", base, tag); }

bool is_temp_name_of(std::string_view name, std::string_view base) {
  constexpr std::size_t kTag = 8;
  if (name.size() != 1 + base.size() + 1 + kTag + 4 || !name.starts_with('.') || !name.ends_with(".tmp")) return false;
  if (name.substr(1, base.size()) != base || name[1 + base.size()] != '.') return false;
  const std::string_view tag = name.substr(base.size() + 2, kTag);
  return tag.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Writes the whole content over an open file, from its start.
std::expected<void, std::string> write_in_place(UniqueFd file, std::string_view content) {
  if (::ftruncate(file.get(), 0) != 0 || !write_all(file.get(), content) || ::fsync(file.get()) != 0) {
    return os_failure(errno);
  }
  if (::close(file.release()) != 0) return os_failure(errno);
  return {};
}

}  // namespace

std::string parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return "/";
  return std::string(parent);
}

std::expected<void, std::string> create_dir_all(const std::filesystem::path& dir) {
  // The deepest folder first: it usually has a parent already, and a file in
  // the way then shows as the error of the folder itself.
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  const int err = errno;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (err != ENOENT || !dir.has_relative_path()) return os_failure(err);
  const std::filesystem::path parent = dir.parent_path();
  if (parent == dir) return os_failure(err);
  if (auto made = create_dir_all(parent); !made) return made;
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  const int again = errno;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return os_failure(again);
}

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& file, std::size_t max_bytes) {
  // Opened without waiting (the open of a FIFO would wait for a writer), and
  // the checks look at the opened descriptor, so what is read is what was
  // checked.
  const UniqueFd f(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!f) return os_failure(errno);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return os_failure(errno);
  if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
  const auto too_large = [&] {
    return std::unexpected(fmt::format("the file is larger than {} MiB", max_bytes >> 20));
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // One byte beyond the bound tells a file that grew past it.
    const std::size_t room = max_bytes + 1 - content.size();
    const ssize_t n = ::read(f.get(), buf, std::min(sizeof buf, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    if (content.size() > max_bytes) return too_large();
  }
  if (!is_valid_utf8(content)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return content;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& file, std::string_view content) {
  auto target = resolve_links(file);
  if (!target) return std::unexpected(target.error());

  // What stands at the path is looked at without opening it: only a regular
  // file is opened, and without waiting (a pipe put there meanwhile would
  // hold an open for writing until a reader came). It must be writable as
  // it stands, as writing in place would require.
  UniqueFd existing;
  std::optional<struct stat> old;
  if (struct stat st{}; ::lstat(target->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
    if (S_ISLNK(st.st_mode)) return os_failure(ELOOP);  // put there after the links were followed
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
    existing.reset(::open(target->c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!existing) return os_failure(errno);
    if (::fstat(existing.get(), &st) != 0) return os_failure(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
    if (!ours_to_use(*target, st)) return os_failure(EACCES);
    old = st;
  } else if (errno != ENOENT) {
    return os_failure(errno);
  }

  // A file with several names is written in place, so that every name sees
  // the new content (a rename would part this name from the others).
  if (old && old->st_nlink > 1) return write_in_place(std::move(existing), content);

  const std::filesystem::path dir = target->has_parent_path() ? target->parent_path() : std::filesystem::path(".");
  const std::string base = target->filename().string();
  const UniqueFd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return os_failure(errno);
  // What killed writes of this name left; a live write keeps its file
  // locked until the rename, so no sweep takes it (locked_files.hpp).
  remove_unlocked_files(folder.get(), [&](std::string_view name) { return is_temp_name_of(name, base); });
  auto temp = create_locked_file(
      folder.get(), [&](std::uint32_t tag) { return temp_name(base, tag); }, O_WRONLY);
  if (!temp) {
    // A folder we may not add a file to still lets us write a file in it
    // that we may write.
    if (old && (temp.error() == EACCES || temp.error() == EPERM)) {
      return write_in_place(std::move(existing), content);
    }
    return os_failure(temp.error());
  }

  auto fail = [&](int err) {
    ::unlinkat(folder.get(), temp->name.c_str(), 0);
    return os_failure(err);
  };
  if (!write_all(temp->fd.get(), content) || ::fsync(temp->fd.get()) != 0) return fail(errno);
  // The content gets the target's owner (where the system lets us: as root)
  // and mode only now that it is whole: until then no one else can open it.
  // A new file gets the mode that creating it would have given.
  std::optional<mode_t> mode;
  if (old) {
    if (old->st_uid != ::geteuid() || old->st_gid != ::getegid()) {
      [[maybe_unused]] const int ignored = ::fchown(temp->fd.get(), old->st_uid, old->st_gid);
    }
    // A set-id bit stays only with the owner or group it was given for, as
    // `cp -p` keeps it: never on a file of ours holding another's bits.
    struct stat now {};
    if (::fstat(temp->fd.get(), &now) != 0) return fail(errno);
    mode = old->st_mode & 07777;
    if (now.st_uid != old->st_uid) *mode &= ~static_cast<mode_t>(S_ISUID);
    if (now.st_gid != old->st_gid) *mode &= ~static_cast<mode_t>(S_ISGID);
  } else if (auto mask = current_umask()) {
    mode = 0666 & ~*mask;
  }
  if (mode && ::fchmod(temp->fd.get(), *mode) != 0) return fail(errno);
  // Renamed while still locked, so that no other write's clean-up takes it
  // for a leftover. The content is on disk (fsync), so the close that
  // follows has nothing left to fail on.
  if (::renameat(folder.get(), temp->name.c_str(), folder.get(), base.c_str()) != 0) {
    const int err = errno;
    // A sticky folder refuses the rename over a file that is not ours (one
    // of the folder owner's), which the open above was allowed to write.
    if (old && (err == EPERM || err == EACCES)) {
      ::unlinkat(folder.get(), temp->name.c_str(), 0);
      return write_in_place(std::move(existing), content);
    }
    return fail(err);
  }
  return {};
}

}  // namespace velloran
