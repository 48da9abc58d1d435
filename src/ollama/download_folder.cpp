#include "ollama/download_folder.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "process/process_identity.hpp"
#include "util/os_error.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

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

}  // namespace

std::expected<fs::path, std::string> make_download_folder(const fs::path& temp_dir) {
  // Without a known owner the name holds none, and no later install takes
  // the folder for a stale one.
  const auto self = identify_process(::getpid());
  const std::string owner = self ? fmt::format("{}-{}-", self->pid, self->start_ticks) : std::string();
  std::string folder = (temp_dir / fmt::format("{}{}XXXXXX", kDownloadFolderPrefix, owner)).string();
  if (::mkdtemp(folder.data()) == nullptr) return std::unexpected(last_os_error_text());
  return fs::path(folder);
}

void remove_stale_download_folders(const fs::path& temp_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(temp_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto owner = owner_of(it->path().filename().string());
    if (!owner || is_running(*owner)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    std::error_code remove_ec;
    fs::remove_all(it->path(), remove_ec);  // what cannot be removed stays
  }
}

}  // namespace velloran
