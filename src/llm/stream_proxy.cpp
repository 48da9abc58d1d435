// The streaming half of the model stream proxy: from registering the request
// to its final event.
#include <fmt/format.h>

#include "http/status.hpp"
#include "llm/line_splitter.hpp"
#include "llm/llm_proxy.hpp"
#include "llm/response_text.hpp"
#include "llm/stream_events.hpp"
#include "util/unicode.hpp"

namespace velloran {
namespace {

constexpr std::string_view kRegistryPoisoned = "Stream registry poisoned.";

std::string request_failed(std::string_view cause) { return fmt::format("Request failed: {}", cause); }
std::string status_failed(std::string_view provider, int status, std::string_view excerpt) {
  return fmt::format("{} request failed ({}): {}", provider, http::status_text(status), excerpt);
}
std::string stream_interrupted(std::string_view cause) { return fmt::format("Stream interrupted: {}", cause); }
std::string line_too_long() {
  return stream_interrupted(fmt::format("a line of the response is longer than {} bytes", kMaxStreamLineBytes));
}

// Forwards the body of a 2xx response; ends with "done" or "error".
void forward_lines(Emitter& emitter, const std::string& request_id, http::Response& response) {
  LineSplitter lines(kMaxStreamLineBytes);
  StreamEventsOfKind line_events(emitter, kLlmStreamEvent, request_id, "line");
  auto add_line = [&](std::string_view text) {
    if (!text.empty()) line_events.add(text);
  };
  // The lines of each piece go together, before the stream waits again and
  // before its last event.
  for (;;) {
    auto chunk = response.next_chunk();
    if (!chunk) {
      if (chunk.error().kind == http::FailureKind::cancelled) {
        emit_stream_event(emitter, request_id, "done");
      } else {
        emit_stream_event(emitter, request_id, "error", stream_interrupted(chunk.error().text));
      }
      return;
    }
    if (!*chunk) {
      add_line(trim_white_space(lines.finish()));
      line_events.send();
      emit_stream_event(emitter, request_id, "done");
      return;
    }
    const bool fed = lines.feed(**chunk, [&](std::string_view line) { add_line(trim_white_space_end(line)); });
    line_events.send();
    if (!fed) {
      emit_stream_event(emitter, request_id, "error", line_too_long());
      return;
    }
  }
}

}  // namespace

CancelRegistry& stream_registry() {
  static CancelRegistry* registry = new CancelRegistry;
  return *registry;
}

CancelRegistration register_stream(const std::string& request_id) {
  return stream_registry().enrol_pending(request_id);
}

Unit cancel_llm_stream(const std::string& request_id) {
  stream_registry().cancel(request_id);  // a poisoned lock does nothing
  return unit;
}

std::expected<Unit, std::string> stream_to_events(Emitter& emitter, CancelRegistration registration,
                                                  const std::string& request_id, const std::string& provider,
                                                  http::Request request, std::vector<std::string> secrets) {
  CancelWatch* watch = registration.watch();
  if (watch == nullptr) return std::unexpected(std::string(kRegistryPoisoned));
  // The request goes out: from here an earlier stream of the same id can no
  // longer be cancelled.
  registration.confirm();
  // The cancel interrupts whatever wait the exchange is in. A signal dropped
  // without a set (the entry was replaced) is not looked at again.
  auto canceller = std::make_shared<http::Canceller>();
  watch->on_change([canceller](bool value, bool) {
    if (value) canceller->cancel();
  });
  request.canceller = canceller;

  auto response = http::send(std::move(request));
  if (!response) {
    if (response.error().kind == http::FailureKind::cancelled) {
      emit_stream_event(emitter, request_id, "done");
    } else {
      emit_stream_event(emitter, request_id, "error", request_failed(response.error().text));
    }
  } else if (!is_success_status(response->status())) {
    const std::string excerpt = body_excerpt(*response, secrets);
    emit_stream_event(emitter, request_id, "error", status_failed(provider, response->status(), excerpt));
  } else {
    forward_lines(emitter, request_id, *response);
  }
  return unit;  // the registration, dropped here, removes the entry
}

}  // namespace velloran
