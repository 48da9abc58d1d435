/*
 * Wraps the system probes and file helpers as commands, turning each failure into a message that
 * names the path or the missing value.
 */
#include "system/system_commands.hpp"

#include <fmt/format.h>

#include "system/files.hpp"
#include "system/system_info.hpp"
#include "util/c_string.hpp"
#include "util/quoted_value.hpp"

namespace velloran {

std::expected<std::uint64_t, std::string> disk_free() {
  // No disks and zero free bytes on the chosen disk both end in this one message.
  if (auto bytes = free_bytes_for(list_disks(), temp_dir())) return *bytes;
  return std::unexpected(std::string("Could not determine free disk space."));
}

std::string os_version() { return describe_os(read_os_texts()); }

std::expected<std::string, std::string> read_workflow_file(const std::string& path) {
  // A path with a NUL byte is refused because c_str() would end the name there and open a
  // different file.
  if (has_nul(path))
    return std::unexpected(fmt::format("Could not read workflow '{}': {}", quoted_value(path), kPathHasNul));
  auto content = read_utf8_file(path);
  if (!content)
    return std::unexpected(fmt::format("Could not read workflow '{}': {}", quoted_value(path), content.error()));
  return std::move(*content);
}

std::expected<Unit, std::string> write_workflow_file(const std::string& path, const std::string& content) {
  // Refused before any folder is made.
  if (has_nul(path))
    return std::unexpected(fmt::format("Could not write workflow '{}': {}", quoted_value(path), kPathHasNul));
  // A bare file name has an empty parent, so no folder is created. Otherwise the folders are made
  // before the write and stay if the write then fails.
  if (const std::string parent = parent_of(path); !parent.empty()) {
    if (auto made = create_dir_all(parent); !made) {
      return std::unexpected(fmt::format("Could not create folder '{}': {}", quoted_value(parent), made.error()));
    }
  }
  if (auto written = replace_file(path, content); !written) {
    return std::unexpected(fmt::format("Could not write workflow '{}': {}", quoted_value(path), written.error()));
  }
  return unit;
}

}  // namespace velloran
