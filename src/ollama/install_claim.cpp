#include "ollama/install_claim.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "util/os_error.hpp"

namespace velloran {
namespace {

std::atomic<bool> g_claimed{false};

}  // namespace

InstallClaim::InstallClaim(InstallClaim&& other) noexcept : held_(std::exchange(other.held_, false)) {}

InstallClaim& InstallClaim::operator=(InstallClaim&& other) noexcept {
  if (this != &other) {
    if (held_) g_claimed = false;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

InstallClaim::~InstallClaim() {
  if (held_) g_claimed = false;
}

InstallClaim claim_install() { return InstallClaim(!g_claimed.exchange(true)); }

std::expected<InstallLock, LockFailure> lock_install(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(LockFailure{true, os_error_text(ec)});
  const std::filesystem::path file = data_dir / kInstallLockFile;
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(LockFailure{true, last_os_error_text()});
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(LockFailure{false, std::string(kInstallAlreadyRunning)});
    return std::unexpected(LockFailure{true, last_os_error_text()});
  }
  return InstallLock(std::move(fd));
}

}  // namespace velloran
