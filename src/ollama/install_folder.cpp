/*
 * Checks the data folder and picks where the download's folder is made. check_install_folder makes
 * the folder, resolves it through canonical, then tests the resolved folder and the install's
 * lock, record and log files. open_download_parent opens the temporary folder and falls back to
 * the data folder.
 */
#include "ollama/install_folder.hpp"

#include <fmt/format.h>

#include "ollama/install_claim.hpp"
#include "ollama/installed_server.hpp"
#include "ollama/platform_package.hpp"
#include "util/os_error.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

std::string not_safe(const fs::path& path, std::string_view why) {
  return fmt::format("Cannot install Ollama: {} is not safe to use: {}.", path.string(), why);
}

}  // namespace

std::expected<fs::path, std::string> check_install_folder(const fs::path& data_dir) {
  if (auto made = make_private_folders(data_dir); !made) {
    return std::unexpected(fmt::format("Could not make the data folder {}: {}", data_dir.string(), made.error()));
  }
  std::error_code ec;
  // Resolved only after it is made, since canonical fails on a missing path; every check and the
  // returned path use the resolved form.
  fs::path real = fs::canonical(data_dir, ec);
  if (ec) return std::unexpected(not_safe(data_dir, fmt::format("it cannot be looked at: {}", os_error_text(ec))));
  if (auto why = others_can_change_folder(real, StickyFolder::shared)) return std::unexpected(not_safe(data_dir, *why));
  for (const std::string_view name : {kInstallLockFile, kServeRecord, kServeLog}) {
    if (auto why = others_can_change_file(real / name)) return std::unexpected(not_safe(data_dir / name, *why));
  }
  return real;
}

std::expected<CheckedFolder, std::string> open_download_parent(const fs::path& temp_dir, const fs::path& data_dir) {
  // Why the temporary folder was refused is dropped; only the data folder's failure reaches the
  // caller.
  if (auto temp = open_unchangeable_folder(temp_dir, StickyFolder::private_)) return std::move(*temp);
  auto data = open_unchangeable_folder(data_dir, StickyFolder::shared);
  if (!data) return std::unexpected(not_safe(data_dir, data.error()));
  return std::move(*data);
}

}  // namespace velloran
