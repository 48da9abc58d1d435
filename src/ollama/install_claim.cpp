/*
 * Allows one install per process through an atomic flag, and one per data folder through a
 * non-blocking flock on the lock file. claim_install sets the flag with exchange, so only the
 * caller that found it clear gets a held claim. The holding claim clears the flag when destroyed
 * or overwritten, and a move hands the claim over, so just one object clears it.
 */
#include "ollama/install_claim.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "util/os_error.hpp"
#include "util/private_files.hpp"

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
  auto fd = open_private_file(data_dir / kInstallLockFile, O_RDWR | O_CREAT);
  if (!fd) return std::unexpected(LockFailure{true, std::move(fd.error())});
  int rc;
  do {
    rc = ::flock(fd->get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(LockFailure{false, std::string(kInstallAlreadyRunning)});
    return std::unexpected(LockFailure{true, last_os_error_text()});
  }
  return InstallLock(std::move(*fd));
}

}  // namespace velloran
