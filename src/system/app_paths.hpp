// Where the application's folders are on Linux. Windows keeps resources
// beside the executable and data in the roaming application-data folder; here
// resources are beside the executable too, and data goes to the XDG data
// folder ($XDG_DATA_HOME, else ~/.local/share) joined with the identifier.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace velloran {

std::expected<std::filesystem::path, std::string> default_resource_dir();
std::expected<std::filesystem::path, std::string> default_app_data_dir();

}  // namespace velloran
