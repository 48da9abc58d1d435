#include "ollama/download_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "process/process_identity.hpp"
#include "util/os_error.hpp"
#include "util/random_name.hpp"

namespace velloran {
namespace {

// The owner named by a folder's name: "PID TICKS" between the prefix and the
// random part.
std::optional<ProcessIdentity> owner_of(std::string_view name) {
  if (!name.starts_with(kDownloadFolderPrefix)) return std::nullopt;
  name.remove_prefix(kDownloadFolderPrefix.size());
  const std::size_t first = name.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = name.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string text(name.substr(0, second));
  text[first] = ' ';
  return ProcessIdentity::parse(text);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The names in the open folder `dir`, listed through a descriptor of its
// own (the listing owns and closes it).
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> names;
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return names;
  const std::unique_ptr<DIR, DirCloser> listing(::fdopendir(listed));
  if (!listing) {
    ::close(listed);
    return names;
  }
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

// Removes `name` in `parent` with everything below it, never following a
// link; what cannot be removed stays. A download folder holds one file, so
// the depth is bounded well within what any such folder needs.
void remove_tree_at(int parent, const std::string& name, int depth = 0) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(parent, name.c_str(), 0);
    return;
  }
  if (depth < 32) {
    const UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir) {
      for (const std::string& inside : names_in(dir.get())) remove_tree_at(dir.get(), inside, depth + 1);
    }
  }
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

DownloadFolder::DownloadFolder(UniqueFd parent, UniqueFd fd, std::string name)
    : parent_(std::move(parent)), fd_(std::move(fd)), name_(std::move(name)) {}

DownloadFolder::~DownloadFolder() {
  fd_.reset();
  if (parent_) remove_tree_at(parent_.get(), name_);  // a failure to delete is ignored
}

std::expected<DownloadFolder, std::string> DownloadFolder::make(int parent) {
  UniqueFd kept(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
  if (!kept) return std::unexpected(last_os_error_text());
  // Without a known owner the name holds none, and no later install takes
  // the folder for a stale one.
  const auto self = identify_process(::getpid());
  const std::string owner = self ? fmt::format("{}-{}-", self->pid, self->start_ticks) : std::string();
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = fmt::format("{}{}{}", kDownloadFolderPrefix, owner, random_name_part(rd()));
    if (::mkdirat(kept.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(last_os_error_text());
    }
    UniqueFd fd(::openat(kept.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      const std::string error = last_os_error_text();
      ::unlinkat(kept.get(), name.c_str(), AT_REMOVEDIR);
      return std::unexpected(error);
    }
    return DownloadFolder(std::move(kept), std::move(fd), std::move(name));
  }
  return std::unexpected(os_error_text(EEXIST));
}

void remove_stale_download_folders(int parent) {
  for (const std::string& name : names_in(parent)) {
    const auto owner = owner_of(name);
    if (!owner || is_running(*owner)) continue;
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    remove_tree_at(parent, name);
  }
}

}  // namespace velloran
