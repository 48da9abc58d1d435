// The wait for a freshly installed Ollama server: a GET of /api/version every
// 2 seconds until one answers 2xx, at most `limit_seconds` worth of pauses
// (the installer's 30 make 15 checks). The time the checks take is not
// counted; each check gives up after `check_time` and then counts as failed.
// A local server answers it in milliseconds, so the bound is short: a server
// that accepts and never answers keeps the whole wait near its 30 seconds.
//
// Given the server that the install started, an answer counts only while
// that server runs and nothing but its session listens on the daemon's port:
// another program that took the port (ours then cannot bind it) fails the
// wait at once, and so does our server ending.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <thread>

#include "commands/app_handle.hpp"
#include "process/listening_sockets.hpp"

namespace velloran {

inline constexpr int kDaemonPauseSeconds = 2;
inline constexpr int kInstallDaemonLimitSeconds = 30;

struct DaemonChecks {
  std::chrono::milliseconds check_time{250};
  // Takes each pause; the real one sleeps. Tests shorten it here, without
  // changing what is counted.
  std::function<void(std::chrono::seconds)> pause = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
};

// The server an install started, looked at after each check.
struct StartedServer {
  std::function<bool()> runs;
  std::function<PortListeners()> listeners;  // of the daemon's port, by the server's session
  std::string log;                           // its output, named when it ends
};

// Whether anything serves at the daemon's address: a connection that is
// taken, whatever follows (an answer of any status, silence, a close).
bool server_at(const std::string& daemon_address, std::chrono::milliseconds limit);

// "Another program holds the port of {address}: stop it, then install again."
std::string port_taken(std::string_view daemon_address);

// Succeeds after the progress "Ollama daemon is running.", or fails with
// "Ollama daemon did not start within the timeout." (no event); with
// `server`, also as port_taken says or with "The Ollama server exited
// before it answered; its output is in {log}.".
std::expected<void, std::string> wait_for_ollama_daemon(Emitter& emitter, const std::string& request_id,
                                                        const std::string& daemon_address, int limit_seconds,
                                                        const DaemonChecks& checks = {},
                                                        const StartedServer* server = nullptr);

}  // namespace velloran
