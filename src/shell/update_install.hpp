// Installing a verified update. On Linux the package is the executable
// itself (on Windows it is an installer, run quietly): installing writes it
// beside the running executable and renames it over it, so the next start
// (a restart) runs the new version, and a failure leaves the old one in
// place.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace velloran {

// The error is the updater's message, naming the executable and the cause.
std::expected<void, std::string> install_package(const std::filesystem::path& executable, const std::string& bytes);

}  // namespace velloran
