#include "ollama/daemon_wait.hpp"

#include "http/client.hpp"
#include "llm/response_text.hpp"
#include "llm/stream_events.hpp"

namespace velloran {
namespace {

constexpr std::string_view kDaemonRunning = "Ollama daemon is running.";
constexpr std::string_view kDaemonTimeout = "Ollama daemon did not start within the timeout.";

bool daemon_answers(const std::string& url, std::chrono::milliseconds limit) {
  http::Request request("GET", url);
  request.timeout = limit;
  auto response = http::send(std::move(request));
  return response && is_success_status(response->status());  // the body is not read
}

}  // namespace

bool server_at(const std::string& daemon_address, std::chrono::milliseconds limit) {
  http::Request request("GET", daemon_address + "/api/version");
  request.timeout = limit;
  auto response = http::send(std::move(request));
  return response || response.error().timed_out();
}

std::expected<void, std::string> wait_for_ollama_daemon(Emitter& emitter, const std::string& request_id,
                                                        const std::string& daemon_address, int limit_seconds,
                                                        const DaemonChecks& checks) {
  const std::string url = daemon_address + "/api/version";
  for (int elapsed = 0; elapsed < limit_seconds; elapsed += kDaemonPauseSeconds) {
    if (daemon_answers(url, checks.check_time)) {
      emit_ollama_event(emitter, request_id, "progress", kDaemonRunning);
      return {};
    }
    checks.pause(std::chrono::seconds(kDaemonPauseSeconds));
  }
  return std::unexpected(std::string(kDaemonTimeout));
}

}  // namespace velloran
