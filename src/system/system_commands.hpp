// Commands that need nothing but the operating system: free disk space, the
// operating system's description, and reading and writing text files.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "commands/reply.hpp"

namespace velloran {

// Free bytes of the disk that holds the temporary folder.
std::expected<std::uint64_t, std::string> disk_free();

// Describes the operating system; never fails.
std::string os_version();

// The whole content of a UTF-8 text file.
std::expected<std::string, std::string> read_workflow_file(const std::string& path);

// Creates the file's folder as needed and replaces its content.
std::expected<Unit, std::string> write_workflow_file(const std::string& path, const std::string& content);

}  // namespace velloran
