// One Ollama install at a time. Within the process the claim is taken when
// the install's call arrives (the command's arrival step, in order with the
// calls around it), so that of two calls the first runs and the second is
// refused. Across processes that share a data folder, the install holds a
// lock file there while it runs; the lock goes with the process, however it
// ends.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"

namespace velloran {

inline constexpr std::string_view kInstallAlreadyRunning = "An Ollama install is already running.";
// In the application's data folder.
inline constexpr std::string_view kInstallLockFile = "ollama.lock";

// This process's claim; `held` is false when another install holds it.
class InstallClaim {
 public:
  InstallClaim(InstallClaim&& other) noexcept;
  InstallClaim& operator=(InstallClaim&& other) noexcept;
  InstallClaim(const InstallClaim&) = delete;
  InstallClaim& operator=(const InstallClaim&) = delete;
  ~InstallClaim();

  bool held() const { return held_; }

 private:
  friend InstallClaim claim_install();
  explicit InstallClaim(bool held) : held_(held) {}
  bool held_;
};

// Takes the claim if no install of this process holds it; quick, so that it
// may be the install's arrival step.
InstallClaim claim_install();

// The lock of the data folder's install, held while it lives.
class InstallLock {
 public:
  explicit InstallLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

// Takes the lock in `data_dir` without waiting: another process's install
// fails with "An Ollama install is already running.", a lock file that
// cannot be made, or that is not a private file of ours, with the reason
// (`os`).
struct LockFailure {
  bool os = false;
  std::string text;
};
std::expected<InstallLock, LockFailure> lock_install(const std::filesystem::path& data_dir);

}  // namespace velloran
