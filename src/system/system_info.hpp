// The system-information layer: disks, the temporary folder and the texts
// that describe the operating system, read from the Linux sources that stand
// where Windows has its volume list and registry (the mount table with
// statvfs; os-release and uname).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velloran {

struct Disk {
  std::filesystem::path mount_point;
  std::uint64_t free_bytes = 0;
};

// One entry per mount point of the mount table, in its order; file systems
// that report a total size of 0 (proc, sysfs and the like) are left out. The
// free bytes are all free blocks, not only those left to unprivileged users.
std::vector<Disk> list_disks();

// TMPDIR when set, else /tmp.
std::filesystem::path temp_dir();

struct OsTexts {
  std::optional<std::string> long_version;  // os-release PRETTY_NAME
  std::optional<std::string> name;          // os-release NAME
  std::optional<std::string> version;       // os-release VERSION_ID
  std::optional<std::string> kernel;        // uname release
};

OsTexts read_os_texts();

// Parses os-release text (KEY=value lines, values optionally quoted).
OsTexts parse_os_release(std::string_view text);

// The choice rules of disk_free and os_version, on given facts.
std::optional<std::uint64_t> free_bytes_for(const std::vector<Disk>& disks, const std::filesystem::path& temp);
std::string describe_os(const OsTexts& texts);

}  // namespace velloran
