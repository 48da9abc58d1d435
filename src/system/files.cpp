#include "system/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>

#include <fmt/format.h>

#include "util/os_error.hpp"
#include "util/unicode.hpp"
#include "util/unique_fd.hpp"

namespace velloran {
namespace {

std::unexpected<std::string> os_failure(int err) { return std::unexpected(os_error_text(err)); }

// Follows symbolic links to the file they finally name (which may not exist).
std::expected<std::filesystem::path, std::string> resolve_links(std::filesystem::path file) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return file;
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
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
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

  // An existing target must be writable as it stands, as writing in place
  // would require; its mode carries over to the new content.
  std::optional<mode_t> keep_mode;
  struct stat st {};
  if (::stat(target->c_str(), &st) == 0) {
    const UniqueFd probe(::open(target->c_str(), O_WRONLY | O_CLOEXEC));
    if (!probe) return os_failure(errno);
    keep_mode = st.st_mode & 07777;
  }

  const std::filesystem::path dir = target->has_parent_path() ? target->parent_path() : std::filesystem::path(".");
  const std::string base = target->filename().string();
  std::random_device rd;
  UniqueFd tmp;
  std::filesystem::path tmp_path;
  for (int attempt = 0; attempt < 16 && !tmp; ++attempt) {
    tmp_path = dir / fmt::format(".{}.{:08x}.tmp", base, rd());
    tmp.reset(::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!tmp && errno != EEXIST) return os_failure(errno);
  }
  if (!tmp) return os_failure(EEXIST);

  auto fail = [&](int err) {
    ::unlink(tmp_path.c_str());
    return os_failure(err);
  };
  if (keep_mode && ::fchmod(tmp.get(), *keep_mode) != 0) return fail(errno);
  if (keep_mode && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
    // Keep the owner where the system lets us (as root); not an error otherwise.
    [[maybe_unused]] int ignored = ::fchown(tmp.get(), st.st_uid, st.st_gid);
  }
  if (!write_all(tmp.get(), content) || ::fsync(tmp.get()) != 0) return fail(errno);
  // Closed here, not on the way out: a failed close can be a failed write.
  if (::close(tmp.release()) != 0) return fail(errno);
  if (::rename(tmp_path.c_str(), target->c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace velloran
