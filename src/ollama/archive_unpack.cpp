#include "ollama/archive_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "util/os_error.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<archive, decltype(&archive_write_free)>;

std::unexpected<UnpackFailure> refused(std::string text) {
  return std::unexpected(UnpackFailure{false, std::move(text)});
}

std::string error_of(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("unknown archive error");
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The path of an entry relative to the folder, without "." components; none
// when it is absolute or climbs with "..".
std::optional<std::vector<std::string_view>> inside_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  auto parts = components(path);
  for (std::string_view part : parts) {
    if (part == "..") return std::nullopt;
  }
  return parts;
}

// Whether a symbolic link at `link` (inside the folder) pointing to `target`
// resolves, by its text alone, to a place inside the folder.
bool link_stays_inside(const std::vector<std::string_view>& link, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::ptrdiff_t depth = static_cast<std::ptrdiff_t>(link.size()) - 1;  // the folder holding the link
  for (std::string_view part : components(target)) {
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return false;
  }
  return true;
}

fs::path join(const fs::path& dest, const std::vector<std::string_view>& parts) {
  fs::path out = dest;
  for (std::string_view part : parts) out /= fs::path(std::string(part));
  return out;
}

std::string quoted(const char* path) { return fmt::format("\"{}\"", path != nullptr ? path : ""); }

}  // namespace

std::expected<void, UnpackFailure> unpack_archive(const fs::path& archive_path, const fs::path& dest_folder,
                                                  const UnpackLimits& limits) {
  // The folder's own path without links, so that the check against writing
  // through links concerns the entries alone.
  std::error_code ec;
  const fs::path dest = fs::canonical(dest_folder, ec);
  if (ec) return std::unexpected(UnpackFailure{true, os_error_text(ec)});

  Reader in(archive_read_new(), &archive_read_free);
  Writer out(archive_write_disk_new(), &archive_write_free);
  if (!in || !out) return std::unexpected(UnpackFailure{true, os_error_text(ENOMEM)});
  archive_read_support_filter_gzip(in.get());
  archive_read_support_filter_zstd(in.get());
  archive_read_support_format_tar(in.get());
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return refused(error_of(in.get()));
  }

  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return refused(error_of(in.get()));
    if (++entries > limits.max_entries) return refused(fmt::format("more than {} entries", limits.max_entries));

    const char* name = archive_entry_pathname(entry);
    auto parts = inside_path(name != nullptr ? name : "");
    if (!parts) return refused(fmt::format("entry {} would land outside the folder", quoted(name)));
    if (parts->empty()) continue;  // the folder itself

    const char* hardlink = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    if (hardlink != nullptr) {
      auto target = inside_path(hardlink);
      if (!target || target->empty()) {
        return refused(fmt::format("hard link {} points outside the folder", quoted(name)));
      }
      std::error_code link_ec;
      if (!fs::is_regular_file(fs::symlink_status(join(dest, *target), link_ec))) {
        return refused(fmt::format("hard link {} points to no earlier file", quoted(name)));
      }
      archive_entry_set_hardlink(entry, join(dest, *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(*parts, target)) {
        return refused(fmt::format("link {} points outside the folder", quoted(name)));
      }
    } else if (type == AE_IFREG) {
      archive_entry_set_perm(entry, 0644 | (archive_entry_perm(entry) & 0111));
    } else if (type == AE_IFDIR) {
      archive_entry_set_perm(entry, 0755);
    } else {
      return refused(fmt::format("entry {} is neither a file, a folder nor a link", quoted(name)));
    }
    archive_entry_set_pathname(entry, join(dest, *parts).c_str());

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      // A refusal of libarchive's own (a path through a link) has no errno
      // of the system.
      return std::unexpected(UnpackFailure{archive_errno(out.get()) > 0 && archive_errno(out.get()) != EINVAL,
                                           error_of(out.get())});
    }
    if (archive_entry_size(entry) > 0 && hardlink == nullptr) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int rd = archive_read_data_block(in.get(), &block, &size, &offset);
        if (rd == ARCHIVE_EOF) break;
        if (rd < ARCHIVE_WARN) return refused(error_of(in.get()));
        bytes += size;
        if (bytes > limits.max_bytes) return refused(fmt::format("more than {} bytes of contents", limits.max_bytes));
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
          return std::unexpected(UnpackFailure{true, error_of(out.get())});
        }
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return std::unexpected(UnpackFailure{true, error_of(out.get())});
    }
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return std::unexpected(UnpackFailure{true, error_of(out.get())});
  return {};
}

}  // namespace velloran
