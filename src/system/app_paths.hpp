// Where the application's folders are: resources beside the executable, and
// data in the XDG data folder ($XDG_DATA_HOME when it is absolute, else
// $HOME/.local/share, which a relative HOME fails) joined with the
// identifier.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace velloran {

std::expected<std::filesystem::path, std::string> default_resource_dir();
std::expected<std::filesystem::path, std::string> default_app_data_dir();

}  // namespace velloran
