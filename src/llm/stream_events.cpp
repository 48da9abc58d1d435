#include "llm/stream_events.hpp"

#include "util/json.hpp"

using namespace std::string_view_literals;

namespace velloran {

// Written directly rather than through a JSON value: a stream sends one event
// per line.
std::string StreamEvent::payload() const {
  std::string out;
  // Exactly the room the text takes, so that it is written once.
  out.reserve(json_string_length(request_id) + json_string_length(kind) + (data ? json_string_length(*data) : 0) + 38);
  out += R"({"requestId":)"sv;
  append_json_string(out, request_id);
  out += R"(,"kind":)"sv;
  append_json_string(out, kind);
  if (data) {
    out += R"(,"data":)"sv;
    append_json_string(out, *data);
  }
  out += '}';
  return out;
}

void emit_stream_event(Emitter& emitter, std::string_view request_id, std::string_view kind,
                       std::optional<std::string_view> data) {
  emitter.emit(kLlmStreamEvent, StreamEvent{request_id, kind, data}.payload());
}

void emit_ollama_event(Emitter& emitter, std::string_view request_id, std::string_view kind,
                       std::optional<std::string_view> data) {
  emitter.emit(kOllamaEvent, StreamEvent{request_id, kind, data}.payload());
}

}  // namespace velloran
