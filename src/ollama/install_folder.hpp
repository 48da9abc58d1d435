// The folders an install writes: the application's data folder, which holds
// the install, the server's record, log and the install's lock, and the
// folder the download goes into. Another user who could change any of them
// could put a program of theirs where ours is started, or have us signal a
// process of theirs choosing: the data folder must be this user's alone.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "util/private_files.hpp"

namespace velloran {

// Makes the data folder private (0700) when it is missing, then refuses it
// when another user could change it or the install's files in it: "Cannot
// install Ollama: {path} is not safe to use: {why}.". Gives the folder
// checked, without links: every later step uses that path, so that a link
// on the way that someone re-points after the check leads nowhere new.
std::expected<std::filesystem::path, std::string> check_install_folder(const std::filesystem::path& data_dir);

// Where the download's private folder is made, opened once as it was
// checked: the temporary folder, unless another user could rename what it
// holds (a folder that others may write and that is not sticky, or one of
// theirs); the data folder then (refused as above when it no longer
// passes).
std::expected<CheckedFolder, std::string> open_download_parent(const std::filesystem::path& temp_dir,
                                                               const std::filesystem::path& data_dir);

}  // namespace velloran
