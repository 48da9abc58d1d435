/*
 * Polls the Ollama daemon's /api/version until it answers 2xx or the pauses run out, and tells a
 * busy port from a silent one. daemon_answers counts only a success status, while server_at counts
 * any exchange past the connection. Each round, wait_for_ollama_daemon checks for an answer first.
 * Given a started server, it then looks at who listens on the port and whether the server still
 * runs, and only then accepts the answer.
 */
#include "ollama/daemon_wait.hpp"

#include <fmt/format.h>

#include "http/client.hpp"
#include "llm/response_text.hpp"
#include "llm/stream_events.hpp"

namespace velloran {
namespace {

constexpr std::string_view kDaemonRunning = "Ollama daemon is running.";
constexpr std::string_view kDaemonTimeout = "Ollama daemon did not start within the timeout.";

std::string server_ended(std::string_view log) {
  return fmt::format("The Ollama server exited before it answered; its output is in {}.", log);
}

bool daemon_answers(const std::string& url, std::chrono::milliseconds limit) {
  http::Request request("GET", url);
  request.timeout = limit;
  auto response = http::send(std::move(request));
  // A non-2xx reply, or none within the limit, counts as no answer, and the loop tries again.
  return response && is_success_status(response->status());  // the body is not read
}

}  // namespace

bool server_at(const std::string& daemon_address, std::chrono::milliseconds limit) {
  http::Request request("GET", daemon_address + "/api/version");
  request.timeout = limit;
  auto response = http::send(std::move(request));
  // Any response at all, whatever its status, means something serves this address.
  if (response) return true;
  // Past the connection: no answer in time, or a broken exchange (a close
  // at once, a reset, a reply that is no HTTP).
  const http::FailureKind kind = response.error().kind;
  return kind == http::FailureKind::timed_out || kind == http::FailureKind::other;
}

std::string port_taken(std::string_view daemon_address) {
  return fmt::format("Another program holds the port of {}: stop it, then install again.", daemon_address);
}

std::expected<void, std::string> wait_for_ollama_daemon(Emitter& emitter, const std::string& request_id,
                                                        const std::string& daemon_address, int limit_seconds,
                                                        const DaemonChecks& checks, const StartedServer* server) {
  const std::string url = daemon_address + "/api/version";
  // With a limit of 30, elapsed takes the values 0, 2, …, 28: fifteen checks, each failed one
  // followed by a two-second pause.
  for (int elapsed = 0; elapsed < limit_seconds; elapsed += kDaemonPauseSeconds) {
    const bool answered = daemon_answers(url, checks.check_time);
    if (server != nullptr) {
      // An answer is the server's only when its session alone listens.
      const PortListeners listeners = server->listeners();
      // Others listening fails the wait even without an answer; an answer while the session is not
      // seen listening must come from elsewhere.
      if (listeners == PortListeners::others || (answered && listeners != PortListeners::session)) {
        return std::unexpected(port_taken(daemon_address));
      }
      // Checked after the port, so a server that ended while another program held the port is
      // reported as port_taken.
      if (!server->runs()) return std::unexpected(server_ended(server->log));
    }
    if (answered) {
      emit_ollama_event(emitter, request_id, "progress", kDaemonRunning);
      return {};
    }
    checks.pause(std::chrono::seconds(kDaemonPauseSeconds));
  }
  return std::unexpected(std::string(kDaemonTimeout));
}

}  // namespace velloran
