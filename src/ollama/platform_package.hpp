// How the vendor ships Ollama for this platform, and how its package becomes
// a running server. The installer command (ollama_install.hpp) is the same on
// every platform around these steps.
//
// Windows: the vendor's installer, HTTPS "/download/OllamaSetup.exe" on the
// vendor's download site, is saved as "OllamaSetup.exe" directly in the
// temporary folder and run with the single argument "/S" (standard streams
// to the null device), which installs Ollama and starts its server; exit
// code 0 is success.
//
// Linux: the vendor's archive for this machine's architecture,
// "ollama-linux-{arch}.tar.zst" (arch amd64 or arm64), is saved in a private
// folder of our own inside the temporary folder and verified against the
// vendor's published SHA-256 list before anything of it is used. It is then
// unpacked into a new folder beside the install folder, which is renamed into
// place whole, so that a failed install never leaves a half-written one; the
// install folder is the user's own, under the application's data folder.
// Unpacking takes the installer's place: a refused or unreadable archive is
// the installer's failure. `ollama serve` is then started from the install
// folder as a process of its own session that outlives the call, with its
// output in a log file of the data folder.
//
// Before the new package takes the old one's place, the server that an
// earlier install started is ended (it runs from the files being replaced,
// and holds the daemon's port), and a server of someone else's at the
// daemon's address fails the install with nothing replaced
// (installed_server.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ollama/archive_unpack.hpp"
#include "process/child_process.hpp"

namespace velloran {

namespace windows_rule {
inline constexpr std::string_view kInstallerPath = "/download/OllamaSetup.exe";
inline constexpr std::string_view kInstallerFile = "OllamaSetup.exe";
inline constexpr std::string_view kSilentArgument = "/S";
}  // namespace windows_rule

// The compiled-in addresses and the driver's names for overriding them. An
// "{arch}" in the archive's address stands for the architecture.
inline constexpr std::string_view kOllamaArchiveAddress = "https://ollama.com/download/ollama-linux-{arch}.tar.zst";
inline constexpr std::string_view kOllamaChecksumsAddress =
    "https://github.com/ollama/ollama/releases/latest/download/sha256sum.txt";
inline constexpr std::string_view kOllamaDownloadEndpoint = "ollama-download";
inline constexpr std::string_view kOllamaChecksumsEndpoint = "ollama-checksums";

// Names inside the application's data folder.
inline constexpr std::string_view kInstallFolder = "ollama";
inline constexpr std::string_view kServeLog = "ollama-serve.log";

// The vendor's name for this machine's architecture, or a message.
std::expected<std::string, std::string> vendor_architecture();

// The archive's address (compiled in or overridden), "{arch}" filled in.
std::expected<std::string, std::string> ollama_archive_address();
std::string ollama_checksums_address();

// The last path segment of a URL (query and fragment left out).
std::string url_file_name(std::string_view url);
// The host of a URL, without user, port or path.
std::string url_host(std::string_view url);
// The port of a URL: the one it names, else its scheme's (443 for https, 80).
std::uint16_t url_port(std::string_view url);

// The lower-case SHA-256 listed for `file_name` in a checksum list (lines of
// 64 hex digits, blanks, and the name, with or without "./" or a "*"); none
// when the name is not listed or listed with two different sums.
std::optional<std::string> listed_checksum(std::string_view list, std::string_view file_name);

struct PackageFailure {
  // True for a failure of the system (a folder that cannot be made or
  // renamed, a full disk), false for a package that is refused.
  bool os = false;
  std::string text;
};

// A package unpacked beside the install folder, not yet in its place. Dropped
// before `commit`, it is removed and the install folder is as it was.
class StagedPackage {
 public:
  StagedPackage(std::filesystem::path staging, std::filesystem::path install_dir);
  StagedPackage(StagedPackage&& other) noexcept;
  StagedPackage& operator=(StagedPackage&&) = delete;
  StagedPackage(const StagedPackage&) = delete;
  StagedPackage& operator=(const StagedPackage&) = delete;
  ~StagedPackage();

  // Renames the package into place in one step; an earlier install is
  // swapped out and removed.
  std::expected<void, PackageFailure> commit();

 private:
  std::filesystem::path staging_;  // empty once nothing is left to remove
  std::filesystem::path install_dir_;
};

// Unpacks the verified archive, read from the descriptor it was checked
// through, into a new folder beside `install_dir` (on the same file system,
// so that it can be renamed into place). Folders that an install cut off
// left there go first; the caller holds the install lock, so none of them is
// in use.
std::expected<StagedPackage, PackageFailure> stage_package(int archive_fd, const std::filesystem::path& install_dir,
                                                           const UnpackLimits& limits = {});

// Starts `ollama serve` from the install folder in a session of its own, with
// OLLAMA_HOST set to `daemon_address` and its output in `log_file`. The
// caller keeps the child until the server answers, and gives it up then.
std::expected<ChildProcess, std::string> start_ollama_server(const std::filesystem::path& install_dir,
                                                             const std::filesystem::path& log_file,
                                                             const std::string& daemon_address);

}  // namespace velloran
