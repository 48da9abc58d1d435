// Unpacks a tar archive (plain, gzip or zstd) into a folder, refusing every
// entry that could land outside it: an absolute path, a ".." component, a
// symbolic link that leads out of the folder, a hard link to anything but
// an earlier file, and anything but files, folders and links (devices,
// pipes, sockets). No entry is written through a symbolic link. Modes keep
// only their execute bits (files 0644 or 0755, folders 0755): no set-id bits,
// nothing writable by others. Ownership is not restored.
//
// A link is judged by where it leads through the links made before it, and
// the finished tree once more, since a later link can change where an
// earlier one leads (l1 -> ".", then l2 -> "l1/.." is the folder's parent).
// A write that fails or falls short (a full disk) fails the unpack.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace velloran {

struct UnpackLimits {
  std::uint64_t max_entries = 100'000;
  std::uint64_t max_bytes = 32ull << 30;  // of file contents, all entries together
  // The contents may take the space free on the folder's file system, less
  // this much, which is kept free for everything else; none: not looked at.
  std::optional<std::uint64_t> keep_free = 256ull << 20;
};

struct UnpackFailure {
  // True when the folder could not be written (the system's error, a disk
  // without the room); false when the archive itself is unreadable or
  // unsafe.
  bool os = false;
  std::string text;
};

// Reads the archive from `archive_fd`, from its start: the descriptor the
// archive was written and checked through, so that what is unpacked is what
// was checked, whatever has since become of its name. `dest` must exist;
// entries are written below it.
std::expected<void, UnpackFailure> unpack_archive(int archive_fd, const std::filesystem::path& dest,
                                                  const UnpackLimits& limits = {});

}  // namespace velloran
