/*
 * Mounts a size-limited tmpfs at a path for the object's lifetime. A failure is recorded as a
 * reason to skip instead of being thrown, and the destructor unmounts only what was mounted.
 */
#include "support/small_disk.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velloran::testing {

SmallDisk::SmallDisk(std::filesystem::path at, std::uint64_t bytes) : path_(std::move(at)) {
  std::filesystem::create_directories(path_);
  const std::string options = fmt::format("size={},mode=0755", bytes);
  // nosuid and nodev limit what the mounted file system can grant.
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    unavailable_ = fmt::format("a tmpfs could not be mounted at {} ({}); this needs root", path_.string(),
                               std::strerror(errno));
  }
}

SmallDisk::~SmallDisk() {
  // A lazy detach lets the unmount succeed even if a file there is still open.
  if (!unavailable_) ::umount2(path_.c_str(), MNT_DETACH);
}

}  // namespace velloran::testing
