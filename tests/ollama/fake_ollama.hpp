// A stand-in for the vendor's package: an archive whose bin/ollama is a
// Python script that, given "serve", writes its pid to "serve.pid" in its
// working folder, waits `delay`, then answers /api/version on OLLAMA_HOST
// (or takes connections and never answers, or never listens at all), and
// leaves by itself after a minute. Plus the server that hands out the
// archive and its checksum list.
#pragma once

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ollama/archive_maker.hpp"
#include "support/test_server.hpp"

namespace velloran::testing {

inline constexpr std::string_view kArchiveName = "ollama-linux-test.tar.zst";

// How the fake server behaves once it has waited its delay.
enum class FakeServe {
  answers,        // /api/version with `version`
  silent,         // takes connections and never answers
  never_listens,  // sleeps
};
struct FakeOllama {
  std::chrono::milliseconds delay{0};
  FakeServe serve = FakeServe::answers;
  std::string version = "0.0.0-test";
};

std::string fake_ollama_script(const FakeOllama& fake);
std::vector<ArchiveEntry> fake_ollama_entries(const FakeOllama& fake);
std::vector<ArchiveEntry> fake_ollama_entries(std::chrono::milliseconds delay, bool listens = true);

// A free port on 127.0.0.1 and the base address for it.
std::string free_daemon_address();

// Ends the fake server started from `install_dir`, if it runs.
void stop_fake_ollama(const std::filesystem::path& install_dir);
// The pid the fake server started from `install_dir` wrote, if any, and
// whether a process of that pid still runs (a zombie counts as gone).
std::optional<pid_t> fake_ollama_pid(const std::filesystem::path& install_dir);
bool pid_runs(pid_t pid);

struct DownloadSite {
  std::string archive;
  std::string checksums;  // the text of sha256sum.txt
  int archive_status = 200;
  int checksums_status = 200;
  bool declare_length = true;
  std::size_t piece = 64 * 1024;
};

// Serves /download/<kArchiveName> and /sha256sum.txt as `site` says.
Handler download_handler(const DownloadSite& site);

}  // namespace velloran::testing
