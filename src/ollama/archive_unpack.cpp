#include "ollama/archive_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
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

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The path of an entry relative to the folder, without "." components; none
// when it is absolute or climbs with "..".
std::optional<std::vector<std::string>> inside_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  auto parts = components(path);
  for (const std::string& part : parts) {
    if (part == "..") return std::nullopt;
  }
  return parts;
}

fs::path join(const fs::path& dest, const std::vector<std::string>& parts) {
  fs::path out = dest;
  for (const std::string& part : parts) out /= part;
  return out;
}

// The longest chain of links followed (the system's own bound).
constexpr int kMaxLinkChain = 40;

// Whether a symbolic link at `link` (its path inside the folder) pointing to
// `target` leads to a place inside the folder, followed through the links of
// the folder as they stand, as the system would follow it. A component that
// is not there (yet) is taken by its text; a chain of more links than the
// system follows counts as leading out.
bool link_leads_inside(const fs::path& dest, const std::vector<std::string>& link, std::string_view target) {
  if (link.empty()) return false;
  std::vector<std::string> at(link.begin(), link.end() - 1);  // the folder holding the link
  std::deque<std::string> rest;
  auto follow = [&](std::string_view text) {
    if (text.empty() || text.front() == '/') return false;
    const auto parts = components(text);
    rest.insert(rest.begin(), parts.begin(), parts.end());
    return true;
  };
  if (!follow(target)) return false;
  int links = 0;
  while (!rest.empty()) {
    std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    const fs::path here = join(dest, at) / part;
    struct stat st {};
    if (::lstat(here.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const fs::path next = fs::read_symlink(here, ec);
      if (ec || ++links > kMaxLinkChain || !follow(next.native())) return false;
      continue;  // the link's target is read from the folder that holds it
    }
    at.push_back(std::move(part));
  }
  return true;
}

// Whether `parts` name a regular file reached through folders alone, no
// link on the way.
bool is_file_without_links(const fs::path& dest, const std::vector<std::string>& parts) {
  fs::path here = dest;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    here /= parts[i];
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0) return false;
    if (i + 1 < parts.size() ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  }
  return !parts.empty();
}

// The finished tree: every link in it still leads inside. The refusal, when
// one does not (or the tree cannot be looked through).
std::optional<std::string> link_leading_out(const fs::path& dest) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dest, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec) || ec) continue;
    const fs::path inside = it->path().lexically_relative(dest);
    std::vector<std::string> parts;
    for (const auto& part : inside) parts.push_back(part.string());
    const fs::path target = fs::read_symlink(it->path(), ec);
    if (ec || !link_leads_inside(dest, parts, target.native())) {
      return fmt::format("link \"{}\" points outside the folder", inside.string());
    }
  }
  if (ec) return fmt::format("the unpacked files could not be looked through: {}", os_error_text(ec));
  return std::nullopt;
}

std::string quoted(const char* path) { return fmt::format("\"{}\"", path != nullptr ? path : ""); }

// A write of the folder's: libarchive's text, with the system's when it has
// one (a full disk).
UnpackFailure write_failure(archive* out) {
  std::string text = error_of(out);
  if (archive_errno(out) > 0) text += fmt::format(": {}", os_error_text(archive_errno(out)));
  return UnpackFailure{true, std::move(text)};
}

// The bytes of contents the folder's file system takes, and why no more.
struct ContentBound {
  std::uint64_t bytes = 0;
  bool by_free_space = false;
};

std::expected<ContentBound, UnpackFailure> content_bound(const fs::path& dest, const UnpackLimits& limits) {
  ContentBound bound{limits.max_bytes, false};
  if (!limits.keep_free) return bound;
  struct statvfs fs_state {};
  if (::statvfs(dest.c_str(), &fs_state) != 0) return std::unexpected(UnpackFailure{true, last_os_error_text()});
  const std::uint64_t free = static_cast<std::uint64_t>(fs_state.f_bavail) * fs_state.f_frsize;
  const std::uint64_t room = free > *limits.keep_free ? free - *limits.keep_free : 0;
  if (room < bound.bytes) bound = {room, true};
  return bound;
}

std::unexpected<UnpackFailure> over_bound(const ContentBound& bound, const UnpackLimits& limits) {
  if (bound.by_free_space) {
    return std::unexpected(UnpackFailure{
        true, fmt::format("more than {} bytes of contents: the space free on the file system, less {} bytes kept free",
                          bound.bytes, limits.keep_free.value_or(0))});
  }
  return refused(fmt::format("more than {} bytes of contents", bound.bytes));
}

}  // namespace

std::expected<void, UnpackFailure> unpack_archive(int archive_fd, const fs::path& dest_folder,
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
  if (::lseek(archive_fd, 0, SEEK_SET) != 0) return std::unexpected(UnpackFailure{true, last_os_error_text()});
  if (archive_read_open_fd(in.get(), archive_fd, 64 * 1024) != ARCHIVE_OK) {
    return refused(error_of(in.get()));
  }
  const auto bound = content_bound(dest, limits);
  if (!bound) return std::unexpected(bound.error());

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
      // Through folders alone: a link on the way could lead anywhere.
      if (!is_file_without_links(dest, *target)) {
        return refused(fmt::format("hard link {} points to no earlier file", quoted(name)));
      }
      archive_entry_set_hardlink(entry, join(dest, *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || !link_leads_inside(dest, *parts, target)) {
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
        if (bytes > bound->bytes) return over_bound(*bound, limits);
        // libarchive reports a failed or short write (a full disk) as a
        // warning: the file would be cut short.
        if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
          return std::unexpected(write_failure(out.get()));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) return std::unexpected(write_failure(out.get()));
  }
  if (archive_write_close(out.get()) < ARCHIVE_WARN) return std::unexpected(write_failure(out.get()));
  if (auto out_link = link_leading_out(dest)) return refused(std::move(*out_link));
  return {};
}

}  // namespace velloran
