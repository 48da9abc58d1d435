#include "shell/update_install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/os_error.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInstallFailed = "Could not install the update into {}: {}";

std::string leftover_prefix(const fs::path& executable) { return "." + executable.filename().string() + ".update-"; }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

UpdateFile::UpdateFile(fs::path executable, fs::path path, UniqueFd fd)
    : executable_(std::move(executable)), path_(std::move(path)), fd_(std::move(fd)) {}

UpdateFile::UpdateFile(UpdateFile&& other) noexcept
    : executable_(std::move(other.executable_)), path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

UpdateFile::~UpdateFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::unexpected<std::string> UpdateFile::fail(std::string_view cause) const {
  return std::unexpected(fmt::format(fmt::runtime(kInstallFailed), executable_.string(), cause));
}

std::expected<UpdateFile, std::string> UpdateFile::create(const fs::path& executable) {
  auto fail = [&](const std::string& cause) {
    return std::unexpected(fmt::format(fmt::runtime(kInstallFailed), executable.string(), cause));
  };
  if (executable.empty()) return fail("the executable's path is unknown");
  std::string path = (executable.parent_path() / (leftover_prefix(executable) + "XXXXXX")).string();
  UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd) return fail(last_os_error_text());
  UpdateFile file(executable, path, std::move(fd));
  // Held until the file is installed or removed; the lock goes with the
  // process, however it ends.
  if (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) return fail(last_os_error_text());
  return file;
}

std::expected<void, std::string> UpdateFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> UpdateFile::finish() {
  if (::fsync(fd_.get()) != 0) return fail(last_os_error_text());
  return {};
}

std::expected<void, std::string> UpdateFile::install() {
  if (path_.empty()) return fail("the update was installed already");
  struct stat st {};
  const mode_t mode = ::stat(executable_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  if (::fchmod(fd_.get(), mode | S_IXUSR) != 0) return fail(last_os_error_text());
  if (::rename(path_.c_str(), executable_.c_str()) != 0) return fail(last_os_error_text());
  path_.clear();
  // The rename itself is durable once the folder is.
  if (const UniqueFd dir(::open(executable_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    ::fsync(dir.get());
  }
  return {};
}

void remove_update_leftovers(const fs::path& executable) {
  if (executable.empty()) return;
  const std::string prefix = leftover_prefix(executable);
  std::error_code ec;
  for (fs::directory_iterator it(executable.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (!path.filename().string().starts_with(prefix)) continue;
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_uid != ::geteuid()) continue;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!fd || ::fstat(fd.get(), &opened) != 0 || !same_file(named, opened)) continue;
    // A file that a running update holds stays.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat again {};
    if (::lstat(path.c_str(), &again) == 0 && same_file(again, opened)) ::unlink(path.c_str());
  }
}

}  // namespace velloran
