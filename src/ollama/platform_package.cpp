/*
 * Works out the Linux download's addresses and file name, picks the archive's checksum out of the
 * vendor's published list, and turns a verified archive into an installed folder and a running
 * server. URLs are split by small string helpers (file name, host, port) rather than a parser.
 * `stage_package` unpacks into a fresh folder beside the install folder and returns a
 * `StagedPackage` that owns it; `commit` moves it into the install folder, and the destructor
 * removes whichever folder is still owned: the staging one on failure, or the earlier install
 * after a swap. `start_ollama_server` then runs bin/ollama from the committed folder.
 */
#include "ollama/platform_package.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "process/child_process.hpp"
#include "util/endpoints.hpp"
#include "util/os_error.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

// Exactly 64 hex digits of either case, the length of a SHA-256 in hex; anything else marks a line
// that is not a checksum entry.
bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// os = true marks the system's failure, as opposed to a refused package.
std::unexpected<PackageFailure> os_failure(std::string text) {
  return std::unexpected(PackageFailure{true, std::move(text)});
}

}  // namespace

std::expected<std::string, std::string> vendor_architecture() {
  utsname u{};
  if (::uname(&u) != 0) return std::unexpected(last_os_error_text());
  const std::string_view machine = u.machine;
  // Each kernel spelling maps to the vendor's name: "aarch64" gives "arm64", while "riscv64" gives
  // an error naming it.
  if (machine == "x86_64" || machine == "amd64") return std::string("amd64");
  if (machine == "aarch64" || machine == "arm64") return std::string("arm64");
  return std::unexpected(fmt::format("Ollama is not available for this machine's architecture ({}).", machine));
}

std::expected<std::string, std::string> ollama_archive_address() {
  std::string address = endpoint(kOllamaDownloadEndpoint, kOllamaArchiveAddress);
  // The architecture is looked up only when the address holds the placeholder, so an override
  // without "{arch}" works on any machine.
  if (address.find("{arch}") != std::string::npos) {
    auto arch = vendor_architecture();
    if (!arch) return std::unexpected(arch.error());
    replace_all(address, "{arch}", *arch);
  }
  return address;
}

std::string ollama_checksums_address() { return endpoint(kOllamaChecksumsEndpoint, kOllamaChecksumsAddress); }

std::string url_file_name(std::string_view url) {
  // Query and fragment go first, so ".../a.tar.zst?x=1" gives "a.tar.zst"; a URL ending in "/"
  // gives an empty name.
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

namespace {

// "host[:port]" of a URL, without user and path.
std::string_view url_authority(std::string_view url) {
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (const std::size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return url;
}

// Where the host of an authority ends.
std::size_t host_end(std::string_view authority) {
  // A bracketed IPv6 literal keeps its brackets: "[::1]:11434" gives host "[::1]"; otherwise the
  // host ends at the first colon.
  if (authority.starts_with('[')) return std::min(authority.find(']') + 1, authority.size());
  return std::min(authority.find(':'), authority.size());
}

}  // namespace

std::string url_host(std::string_view url) {
  const std::string_view authority = url_authority(url);
  return std::string(authority.substr(0, host_end(authority)));
}

std::uint16_t url_port(std::string_view url) {
  const std::string_view authority = url_authority(url);
  const std::string_view rest = authority.substr(host_end(authority));
  std::uint16_t port = 0;
  if (rest.size() > 1 && rest.front() == ':' &&
      std::from_chars(rest.data() + 1, rest.data() + rest.size(), port).ptr == rest.data() + rest.size()) {
    return port;
  }
  // Any other scheme, or none, gets 80.
  return url.starts_with("https:") ? 443 : 80;
}

std::optional<std::string> listed_checksum(std::string_view list, std::string_view file_name) {
  std::optional<std::string> found;
  while (!list.empty()) {
    const std::size_t nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    // Steps past the newline, or to the end on the last line.
    list.remove_prefix(nl == std::string_view::npos ? list.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t blank = line.find_first_of(" \t");
    // Lines without a blank or with a non-digest first field (headers, empty lines) are skipped.
    if (blank == std::string_view::npos || !is_hex_digest(line.substr(0, blank))) continue;
    // The name starts at the first non-blank after the digest; a line with only a digest and
    // blanks gives an empty name.
    std::string_view name = line.substr(line.find_first_not_of(" \t", blank) == std::string_view::npos
                                            ? line.size()
                                            : line.find_first_not_of(" \t", blank));
    // The "*" marker comes off before "./", so "*./f" matches "f".
    if (name.starts_with('*')) name.remove_prefix(1);
    if (name.starts_with("./")) name.remove_prefix(2);
    if (name != file_name) continue;
    const std::string digest = to_lower_ascii(line.substr(0, blank));
    // The same name listed twice with one digest (in any case, since both are lower-cased) is
    // accepted.
    if (found && *found != digest) return std::nullopt;  // two different sums: trust neither
    found = digest;
  }
  return found;
}

StagedPackage::StagedPackage(fs::path staging, fs::path install_dir)
    : staging_(std::move(staging)), install_dir_(std::move(install_dir)) {}

// The moved-from folder path is emptied so that only the new owner removes the folder.
StagedPackage::StagedPackage(StagedPackage&& other) noexcept
    : staging_(std::exchange(other.staging_, {})), install_dir_(std::move(other.install_dir_)) {}

StagedPackage::~StagedPackage() {
  if (staging_.empty()) return;
  std::error_code ec;
  // Removal errors are ignored.
  fs::remove_all(staging_, ec);
}

std::expected<void, PackageFailure> StagedPackage::commit() {
  // An earlier install is swapped out in one step and then removed.
  if (::renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, install_dir_.c_str(), RENAME_EXCHANGE) == 0) {
    return {};  // the destructor now removes the earlier install
  }
  // ENOENT: no earlier install, so a plain rename follows; other errors leave the staging folder
  // to the destructor.
  if (errno != ENOENT) return os_failure(last_os_error_text());
  if (::rename(staging_.c_str(), install_dir_.c_str()) != 0) return os_failure(last_os_error_text());
  // Cleared so the destructor does not delete the freshly installed folder.
  staging_.clear();
  return {};
}

std::expected<StagedPackage, PackageFailure> stage_package(int archive_fd, const fs::path& install_dir,
                                                           const UnpackLimits& limits) {
  std::error_code ec;
  const fs::path parent = install_dir.parent_path();

  // A fresh folder beside the install folder. Folders left by an install
  // that was cut off (the process ended) go first.
  const std::string prefix = install_dir.filename().string() + ".new-";
  // An unreadable parent ends the sweep silently, and each removal's failure is ignored.
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code remove_ec;
    if (it->path().filename().string().starts_with(prefix)) fs::remove_all(it->path(), remove_ec);
  }
  std::string pattern = (parent / (prefix + "XXXXXX")).string();
  // mkdtemp fills in "XXXXXX" in place, so `pattern` becomes the new folder's path, such as
  // ".../ollama.new-a1B2c3".
  if (::mkdtemp(pattern.data()) == nullptr) return os_failure(last_os_error_text());
  // Made before anything else can fail, so every early return below removes the folder.
  StagedPackage staged(pattern, install_dir);
  ::chmod(pattern.c_str(), 0755);

  if (auto unpacked = unpack_archive(archive_fd, pattern, limits); !unpacked) {
    // The unpacker's os flag is kept, so a full disk still reads as the system's failure.
    return std::unexpected(PackageFailure{unpacked.error().os, unpacked.error().text});
  }
  struct stat st {};
  const fs::path program = fs::path(pattern) / "bin" / "ollama";
  // lstat refuses a symlink at bin/ollama; the file must be regular and executable by its owner.
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return std::unexpected(PackageFailure{false, "the archive holds no program bin/ollama"});
  }
  return staged;
}

std::expected<ChildProcess, std::string> start_ollama_server(const fs::path& install_dir, const fs::path& log_file,
                                                             const std::string& daemon_address) {
  ChildOptions options;
  options.program = (install_dir / "bin" / "ollama").string();
  options.args = {"serve"};
  options.cwd = install_dir.string();
  // The only entry laid over the inherited environment.
  options.env = {{"OLLAMA_HOST", daemon_address}};
  options.stdout_mode = Stdio::file;
  options.stderr_mode = Stdio::file;
  options.output_file = log_file.string();
  // A session of its own, so the server is apart from our terminal and outlives the caller.
  options.new_session = true;
  return ChildProcess::start(options);
}

}  // namespace velloran
