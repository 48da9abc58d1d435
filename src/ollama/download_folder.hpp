// Where an install's download goes: a private folder (0700) of its own in
// the temporary folder, named after the process that made it
// ("velloran-ollama-PID-TICKS-XXXXXX", TICKS being when that process
// started), so that a later install can tell the folder of a process that
// was killed part-way from one in use, and remove it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velloran {

inline constexpr std::string_view kDownloadFolderPrefix = "velloran-ollama-";

// Makes a new download folder; the error is the system's text.
std::expected<std::filesystem::path, std::string> make_download_folder(const std::filesystem::path& temp_dir);

// Removes the download folders in `temp_dir` whose owner no longer runs.
// Folders in use, other users' folders and anything that is not such a
// folder (a link, a file, a name of another form) stay.
void remove_stale_download_folders(const std::filesystem::path& temp_dir);

}  // namespace velloran
