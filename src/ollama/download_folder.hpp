// Where an install's download goes: a private folder (0700) of its own in
// the temporary folder, named after the process that made it
// ("velloran-ollama-PID-TICKS-XXXXXX", TICKS being when that process
// started), so that a later install can tell the folder of a process that
// was killed part-way from one in use, and remove it. Everything here works
// through the open folders (the *at calls), never by their names again: a
// temporary folder reached through a link that someone re-points meanwhile
// stays the folder that was checked.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"

namespace velloran {

inline constexpr std::string_view kDownloadFolderPrefix = "velloran-ollama-";

// A download folder, removed with what it holds when dropped.
class DownloadFolder {
 public:
  // Makes a new one in the open folder `parent` (which it keeps open); the
  // error is the system's text.
  static std::expected<DownloadFolder, std::string> make(int parent);

  DownloadFolder(DownloadFolder&&) noexcept = default;
  DownloadFolder& operator=(DownloadFolder&&) = delete;
  DownloadFolder(const DownloadFolder&) = delete;
  DownloadFolder& operator=(const DownloadFolder&) = delete;
  ~DownloadFolder();

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

 private:
  DownloadFolder(UniqueFd parent, UniqueFd fd, std::string name);

  UniqueFd parent_;
  UniqueFd fd_;
  std::string name_;
};

// Removes the download folders in the open folder `parent` whose owner no
// longer runs. Folders in use, other users' folders and anything that is
// not such a folder (a link, a file, a name of another form) stay.
void remove_stale_download_folders(int parent);

}  // namespace velloran
