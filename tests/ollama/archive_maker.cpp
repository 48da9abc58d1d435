/*
 * Writes tar archives for the tests with libarchive in the restricted pax format, optionally
 * through a gzip or zstd filter, from a list of ArchiveEntry descriptions. Each entry gets a
 * header built from its kind, then its content bytes or a run of zero bytes. archive_bytes goes
 * through a temporary file because make_archive only writes to a path, and sha256_hex hashes those
 * bytes so a test can build the matching checksum line.
 */
#include "ollama/archive_maker.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <stdexcept>

#include "ollama/sha256.hpp"
#include "support/temp_dir.hpp"

namespace velloran::testing {

void make_archive(const std::filesystem::path& file, const std::vector<ArchiveEntry>& entries,
                  Compression compression) {
  archive* a = archive_write_new();
  // Format and filter have to be chosen before the archive is opened; with Compression::none
  // neither filter is added.
  archive_write_set_format_pax_restricted(a);
  if (compression == Compression::gzip) archive_write_add_filter_gzip(a);
  if (compression == Compression::zstd) archive_write_add_filter_zstd(a);
  if (archive_write_open_filename(a, file.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  for (const ArchiveEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case ArchiveEntry::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The header size must equal the bytes written after it: zeros when set, otherwise the
        // content length.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.zeros > 0 ? e.zeros : e.content.size()));
        break;
      case ArchiveEntry::Kind::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case ArchiveEntry::Kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.target.c_str());
        break;
      case ArchiveEntry::Kind::hardlink:
        // A hard link is stored with a size of 0 and no data, since it refers to the data of its
        // target.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.target.c_str());
        archive_entry_set_size(entry, 0);
        break;
      case ArchiveEntry::Kind::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
      case ArchiveEntry::Kind::char_device:
        archive_entry_set_filetype(entry, AE_IFCHR);
        // Gives the device entry a fixed device number so the archive holds a real character
        // device.
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
    }
    // The header must be written before any data for the entry, and a rejected header aborts the
    // whole archive.
    if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (e.kind == ArchiveEntry::Kind::file && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    if (e.zeros > 0) {
      // Zeros are written from a 1 MiB buffer in chunks, so large sizes need no matching memory;
      // 2.5 MiB goes out as 1 MiB, 1 MiB, then 0.5 MiB.
      const std::string block(1 << 20, '\0');
      for (std::uint64_t left = e.zeros; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        archive_write_data(a, block.data(), n);
        left -= n;
      }
    }
    archive_entry_free(entry);
  }
  // Closing flushes the filter and writes the tar trailer, so the file is complete only after
  // this.
  archive_write_close(a);
  archive_write_free(a);
}

std::string archive_bytes(const std::vector<ArchiveEntry>& entries, Compression compression) {
  TempDir dir;
  // The archive is written into the scoped temporary folder and read back whole.
  make_archive(dir / "a.tar", entries, compression);
  return read_file(dir / "a.tar");
}

std::string sha256_hex(const std::string& bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex_digest();
}

}  // namespace velloran::testing
