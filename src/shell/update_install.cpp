/*
 * Writes an update package into a locked, randomly named file beside the executable and then swaps
 * it into the executable's place. Calls go in this order: `create`, `append` for each piece,
 * `finish` to flush, then `install`, which copies the executable's mode and renames the file over
 * it. Until the rename, the destructor unlinks the file, so any failure leaves only the old
 * executable. `remove_update_leftovers` deletes files with the same prefix that no process still
 * holds locked.
 */
#include "shell/update_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "util/locked_files.hpp"
#include "util/os_error.hpp"
#include "util/random_name.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInstallFailed = "Could not install the update into {}: {}";

// For an executable at /opt/app/velloran this gives ".velloran.update-".
std::string leftover_prefix(const fs::path& executable) { return "." + executable.filename().string() + ".update-"; }

}  // namespace

UpdateFile::UpdateFile(fs::path executable, fs::path path, UniqueFd fd)
    : executable_(std::move(executable)), path_(std::move(path)), fd_(std::move(fd)) {}

// path_ is emptied in the moved-from object, so its destructor does not unlink the file the new
// object now owns.
UpdateFile::UpdateFile(UpdateFile&& other) noexcept
    : executable_(std::move(other.executable_)), path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

UpdateFile::~UpdateFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::unexpected<std::string> UpdateFile::fail(std::string_view cause) const {
  return std::unexpected(fmt::format(fmt::runtime(kInstallFailed), executable_.string(), cause));
}

// The folder is opened with O_PATH only to serve as the base for creating the file relative to it.
std::expected<UpdateFile, std::string> UpdateFile::create(const fs::path& executable) {
  auto fail = [&](const std::string& cause) {
    return std::unexpected(fmt::format(fmt::runtime(kInstallFailed), executable.string(), cause));
  };
  if (executable.empty()) return fail("the executable's path is unknown");
  const fs::path dir = executable.parent_path();
  const UniqueFd folder(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(last_os_error_text());
  // Locked before it has its name, and held until the file is installed or
  // removed; the lock goes with the process, however it ends.
  const std::string prefix = leftover_prefix(executable);
  // The name generator is called with a tag, and each name is the prefix plus a random part.
  auto file = create_locked_file(
      folder.get(), [&](std::uint32_t tag) { return prefix + random_name_part(tag); }, O_RDWR);
  if (!file) return fail(os_error_text(file.error()));
  return UpdateFile(executable, dir / file->name, std::move(file->fd));
}

// write may store fewer bytes than asked, so the loop continues from where it stopped. EINTR is
// retried; any other error ends the append.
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

// If the executable cannot be stat'ed, the mode falls back to 0755. S_IXUSR is always added, so
// 0644 becomes 0744.
std::expected<void, std::string> UpdateFile::install() {
  if (path_.empty()) return fail("the update was installed already");
  struct stat st {};
  const mode_t mode = ::stat(executable_.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  if (::fchmod(fd_.get(), mode | S_IXUSR) != 0) return fail(last_os_error_text());
  // path_ is cleared only after a successful rename, so a failed install keeps the file and may be
  // retried. A second call after success is refused.
  if (::rename(path_.c_str(), executable_.c_str()) != 0) return fail(last_os_error_text());
  path_.clear();
  // The rename itself is durable once the folder is.
  if (const UniqueFd dir(::open(executable_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) {
    ::fsync(dir.get());
  }
  return {};
}

// Does nothing when the path is unknown or its folder cannot be opened; only names with this
// executable's prefix are considered.
void remove_update_leftovers(const fs::path& executable) {
  if (executable.empty()) return;
  const UniqueFd folder(::open(executable.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return;
  const std::string prefix = leftover_prefix(executable);
  remove_unlocked_files(folder.get(), [&](std::string_view name) { return name.starts_with(prefix); });
}

}  // namespace velloran
