// The wait for a freshly installed Ollama server: a GET of /api/version every
// 2 seconds until one answers 2xx, at most `limit_seconds` worth of pauses
// (the installer's 30 make 15 checks). The time the checks take is not
// counted; each check gives up after `check_time` and then counts as failed.
// A local server answers it in milliseconds, so the bound is short: a server
// that accepts and never answers keeps the whole wait near its 30 seconds.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <thread>

#include "commands/app_handle.hpp"

namespace velloran {

inline constexpr int kDaemonPauseSeconds = 2;
inline constexpr int kInstallDaemonLimitSeconds = 30;

struct DaemonChecks {
  std::chrono::milliseconds check_time{250};
  // Takes each pause; the real one sleeps. Tests shorten it here, without
  // changing what is counted.
  std::function<void(std::chrono::seconds)> pause = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
};

// Whether anything serves at the daemon's address: an answer of any status,
// or a connection that is taken and not answered within `limit`.
bool server_at(const std::string& daemon_address, std::chrono::milliseconds limit);

// Succeeds after the progress "Ollama daemon is running.", or fails with
// "Ollama daemon did not start within the timeout." (no event).
std::expected<void, std::string> wait_for_ollama_daemon(Emitter& emitter, const std::string& request_id,
                                                        const std::string& daemon_address, int limit_seconds,
                                                        const DaemonChecks& checks = {});

}  // namespace velloran
