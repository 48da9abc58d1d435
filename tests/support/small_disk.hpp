// A small file system of its own (a tmpfs mounted for the test), for what a
// full disk does. Mounting needs root, as the tests run in CI; elsewhere the
// test is skipped and says why.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velloran::testing {

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` at `at` (made when missing).
  SmallDisk(std::filesystem::path at, std::uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Why it could not be mounted; none when it is.
  const std::optional<std::string>& unavailable() const { return unavailable_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> unavailable_;
};

}  // namespace velloran::testing
