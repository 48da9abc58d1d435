// Unpacks a tar archive (plain, gzip or zstd) into a folder, refusing every
// entry that could land outside it: an absolute path, a ".." component, a
// symbolic link whose target leaves the folder, a hard link to anything but
// an earlier entry, and anything but files, folders and links (devices,
// pipes, sockets). No entry is written through a symbolic link. Modes keep
// only their execute bits (files 0644 or 0755, folders 0755): no set-id bits,
// nothing writable by others. Ownership is not restored.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace velloran {

struct UnpackLimits {
  std::uint64_t max_entries = 100'000;
  std::uint64_t max_bytes = 32ull << 30;  // of file contents, all entries together
};

struct UnpackFailure {
  // True when the folder could not be written (the system's error); false
  // when the archive itself is unreadable or unsafe.
  bool os = false;
  std::string text;
};

// `dest` must exist; entries are written below it.
std::expected<void, UnpackFailure> unpack_archive(const std::filesystem::path& archive,
                                                  const std::filesystem::path& dest, const UnpackLimits& limits = {});

}  // namespace velloran
