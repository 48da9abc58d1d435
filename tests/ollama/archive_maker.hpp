// Tar archives made by the tests, with any entry they need (links that point
// anywhere, devices), compressed as the vendor does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velloran::testing {

struct ArchiveEntry {
  enum class Kind { file, folder, symlink, hardlink, fifo, char_device };
  Kind kind = Kind::file;
  std::string path;
  std::string content;  // a file's bytes
  std::string target;   // a link's target
  int mode = 0644;
  std::uint64_t zeros = 0;  // a file of this many zero bytes in place of `content`

  static ArchiveEntry file(std::string path, std::string content, int mode = 0644) {
    return {Kind::file, std::move(path), std::move(content), {}, mode};
  }
  static ArchiveEntry zero_file(std::string path, std::uint64_t size) {
    return {Kind::file, std::move(path), {}, {}, 0644, size};
  }
  static ArchiveEntry folder(std::string path) { return {Kind::folder, std::move(path), {}, {}, 0755}; }
  static ArchiveEntry symlink(std::string path, std::string target) {
    return {Kind::symlink, std::move(path), {}, std::move(target), 0777};
  }
  static ArchiveEntry hardlink(std::string path, std::string target) {
    return {Kind::hardlink, std::move(path), {}, std::move(target), 0644};
  }
};

enum class Compression { none, gzip, zstd };

void make_archive(const std::filesystem::path& file, const std::vector<ArchiveEntry>& entries,
                  Compression compression = Compression::zstd);

// The archive as bytes.
std::string archive_bytes(const std::vector<ArchiveEntry>& entries, Compression compression = Compression::zstd);

// Lower-case hex SHA-256 of bytes.
std::string sha256_hex(const std::string& bytes);

}  // namespace velloran::testing
