// `ollama_install`: installs a local Ollama server for a user who has none
// and reports each stage as "ollama-event" progress, ending with "done". The
// platform's own steps are in platform_package.hpp; nothing that was
// downloaded is used before its SHA-256 matches the vendor's published list.
//
// Events of a complete install, in order: "Downloading Ollama installer...",
// "Downloading... N%" after every piece when the size is declared,
// "Installing Ollama..." (verifying and unpacking), "Waiting for Ollama
// daemon...", "Ollama daemon is running.", "done". The download is removed at
// the end whatever the outcome, and download folders that killed installs
// left behind go at the start of the next. One install runs at a time
// (install_claim.hpp). The server that an earlier install started is ended
// before the new files take the old ones' place; a server of someone else's
// at the daemon's address fails the install before anything is replaced. A
// started server whose daemon never answers is ended again, and so is one
// whose port another program took meanwhile: only an answer while our
// server runs and its session alone listens counts.
//
// Nothing another user could change is trusted (install_folder.hpp): the
// data folder and its install files must be ours alone, the download goes
// to the temporary folder only where no one else can rename what it holds
// (and is made, written and removed through that folder as it was checked,
// never by its name again), and the archive is unpacked from the descriptor
// its checksum was taken through.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "commands/app_handle.hpp"
#include "commands/reply.hpp"
#include "ollama/archive_unpack.hpp"
#include "ollama/daemon_wait.hpp"
#include "ollama/install_claim.hpp"

namespace velloran {

struct InstallSetup {
  std::string archive_url;
  std::string checksums_url;
  std::string daemon_address;      // the server's base address, also its OLLAMA_HOST
  std::filesystem::path temp_dir;  // the download goes into a private folder here
  std::filesystem::path data_dir;  // holds the install folder and the server's log

  // How long the download may go without a byte before it fails.
  std::chrono::milliseconds download_silence{std::chrono::minutes(2)};
  std::uint64_t max_archive_bytes = 8ull << 30;
  std::chrono::milliseconds checksums_time{30'000};
  std::uint64_t max_checksums_bytes = 1 << 20;
  UnpackLimits unpack;
  DaemonChecks daemon;
};

// The whole install with the given addresses and folders, under the claim
// taken when its call arrived.
std::expected<Unit, std::string> install_ollama(InstallClaim claim, Emitter& emitter, const std::string& request_id,
                                                const InstallSetup& setup);

// The command: the compiled-in (or overridden) addresses, the system's
// temporary folder and the application's data folder.
std::expected<Unit, std::string> ollama_install(InstallClaim claim, AppHandle& app, const std::string& request_id);

}  // namespace velloran
