/*
 * Sends one POST /api/pull and turns each newline-terminated JSON line of the streamed answer into
 * a "progress" event, ending with a single "done" or "error". A CancelWatch taken from the
 * registration is checked between pieces and also fires an http::Canceller, so a cancel interrupts
 * sends and reads that are waiting. A line with an "error" member stops the pull, because the
 * server reports failures there after a 200 status. The registry is created on first use and
 * shared by the register, cancel and run calls.
 */
#include "ollama/ollama_pull.hpp"

#include <memory>

#include <fmt/format.h>

#include "http/client.hpp"
#include "http/status.hpp"
#include "llm/line_splitter.hpp"
#include "llm/response_text.hpp"
#include "llm/stream_events.hpp"
#include "ollama/ollama_base.hpp"

namespace velloran {
namespace {

constexpr std::string_view kRegistryPoisoned = "Pull registry poisoned.";
constexpr std::string_view kCancelled = "Cancelled.";

std::string request_failed(std::string_view cause) { return fmt::format("Pull request failed: {}", cause); }
std::string stream_error(std::string_view cause) { return fmt::format("Stream error: {}", cause); }
std::string http_status(int status) { return fmt::format("HTTP {}", http::status_text(status)); }
std::string pull_failed(std::string_view what) { return fmt::format("Pull failed: {}", what); }

// A number member: absent or null is no value; anything but an unsigned
// integer spoils the line.
bool read_count(const ParsedJson& doc, std::string_view key, std::optional<std::uint64_t>& out) {
  auto it = doc.value.find(key);
  // An absent or null member leaves out unchanged and still counts as valid.
  if (it == doc.value.end() || it->is_null()) return true;
  // Negative and fractional numbers fail here, which makes the whole line count as not progress.
  if (!it->is_number_unsigned()) return false;
  out = it->get<std::uint64_t>();
  return true;
}

// The text of an error line, which Ollama sends in place of progress when the
// pull fails after its answer has begun (the status is 200 by then).
std::optional<std::string> error_line(std::string_view line) {
  // The cheap substring test skips the JSON parse for ordinary progress lines that have no "error"
  // key.
  if (line.find("\"error\"") == std::string_view::npos) return std::nullopt;
  auto doc = parse_json(line);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  auto it = doc->value.find("error");
  if (it == doc->value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<Unit, std::string> end_with_error(Emitter& emitter, const std::string& request_id,
                                                std::string_view event_text, std::string failure) {
  emit_ollama_event(emitter, request_id, "error", event_text);
  return std::unexpected(std::move(failure));
}

// A cancel is reported as success: a "Cancelled." progress event and then "done", with no "error".
std::expected<Unit, std::string> end_cancelled(Emitter& emitter, const std::string& request_id) {
  emit_ollama_event(emitter, request_id, "progress", kCancelled);
  emit_ollama_event(emitter, request_id, "done");
  return unit;
}

}  // namespace

CancelRegistry& pull_registry() {
  // Created on first call (the language makes this initialisation thread-safe) and never deleted.
  static CancelRegistry* registry = new CancelRegistry;
  return *registry;
}

CancelRegistration register_pull(const std::string& request_id) { return pull_registry().enrol(request_id); }

std::expected<Unit, std::string> ollama_cancel_pull(const std::string& request_id) {
  // The cancel fails only when the registry itself reports failure; that failure is read as a
  // poisoned registry.
  if (!pull_registry().cancel(request_id)) return std::unexpected(std::string(kRegistryPoisoned));
  return unit;
}

std::optional<PullProgress> parse_pull_progress(std::string_view line) {
  auto doc = parse_json(line);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  // A repeated member would leave it unclear which value counts, so such a line is rejected as a
  // whole.
  if (doc->is_repeated("/status") || doc->is_repeated("/completed") || doc->is_repeated("/total")) {
    return std::nullopt;
  }
  PullProgress progress;
  if (auto it = doc->value.find("status"); it != doc->value.end()) {
    if (!it->is_string()) return std::nullopt;
    progress.status = it->get<std::string>();
  }
  if (!read_count(*doc, "completed", progress.completed) || !read_count(*doc, "total", progress.total)) {
    return std::nullopt;
  }
  return progress;
}

std::string pull_progress_text(const PullProgress& progress) {
  // For example, completed 50 and total 200 with status "pulling" give "pulling 25%"; a total of 0
  // falls back to the status alone.
  if (progress.completed && progress.total && *progress.total > 0) {
    return fmt::format("{} {}%", progress.status, progress_percent(*progress.completed, *progress.total));
  }
  return progress.status;
}

std::expected<Unit, std::string> run_pull(Emitter& emitter, const std::string& request_id, const std::string& model,
                                          const std::string& base, CancelRegistration registration,
                                          const PullBounds& bounds) {
  // A registration that watches nothing means the registry was poisoned, so no request is sent.
  if (registration.watch() == nullptr) return std::unexpected(std::string(kRegistryPoisoned));
  CancelWatch& watch = *registration.watch();
  // The cancel interrupts whatever wait the exchange is in. A signal dropped
  // without a set (the entry was replaced) stops nothing.
  auto canceller = std::make_shared<http::Canceller>();
  watch.on_change([canceller](bool value, bool) {
    if (value) canceller->cancel();
  });

  http::Request request("POST", base + "/api/pull");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = write_json(Json{{"name", model}});
  request.idle_timeout = bounds.silence;
  request.canceller = canceller;

  auto response = http::send(std::move(request));
  if (!response) {
    // A cancel that arrives before the answer still ends as "Cancelled." and "done", not as an
    // error.
    if (response.error().kind == http::FailureKind::cancelled) return end_cancelled(emitter, request_id);
    const std::string text = request_failed(response.error().text);
    return end_with_error(emitter, request_id, text, text);
  }
  if (!is_success_status(response->status())) {
    const std::string status = http_status(response->status());
    return end_with_error(emitter, request_id, status, pull_failed(status));
  }

  // Lines over max_line are dropped rather than failing the pull.
  LineSplitter lines(bounds.max_line, OverlongLine::dropped);
  std::optional<std::string> failed;  // an error line of the server
  for (;;) {
    // Checked before each read, so a cancel that is set while pieces keep coming ends the pull at
    // the next piece.
    if (watch.read()) return end_cancelled(emitter, request_id);
    auto chunk = response->next_chunk();
    if (!chunk) {
      if (chunk.error().kind == http::FailureKind::cancelled) return end_cancelled(emitter, request_id);
      const std::string text = stream_error(chunk.error().text);
      return end_with_error(emitter, request_id, text, text);
    }
    if (!*chunk) break;  // what follows the last line feed is dropped
    lines.feed(**chunk, [&](std::string_view line) {
      // After the first error line, the remaining lines of the chunk are ignored; empty lines are
      // skipped.
      if (failed || line.empty()) return;
      // Error lines are tested first because {"error":"x"} would also parse as progress with an
      // empty status.
      if (auto error = error_line(line)) {
        failed = std::move(*error);
      } else if (auto progress = parse_pull_progress(line)) {
        emit_ollama_event(emitter, request_id, "progress", pull_progress_text(*progress));
      }
    });
    // The error ends the pull only after the whole chunk has been fed, with the server's text as
    // the event.
    if (failed) return end_with_error(emitter, request_id, *failed, pull_failed(*failed));
  }
  emit_ollama_event(emitter, request_id, "done");
  return unit;
}

std::expected<Unit, std::string> ollama_pull(CancelRegistration registration, AppHandle& app,
                                             const std::string& request_id, const std::string& model,
                                             const std::optional<std::string>& base_url) {
  const std::string base = ollama_base_url(base_url);
  // Uses the default PullBounds; the registration is moved in and goes away when run_pull returns.
  return run_pull(app, request_id, model, base, std::move(registration));
}

}  // namespace velloran
