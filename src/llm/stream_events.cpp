/*
 * Turns stream progress into emitter events: one event is written alone as a StreamEvent's compact
 * JSON, while a run of same-kind events is written into a batch that StreamEventsOfKind hands to
 * the emitter whole.
 */
#include "llm/stream_events.hpp"

#include "util/json.hpp"

namespace velloran {

// Written directly rather than through a JSON value: a stream sends one event
// per line.
std::string StreamEvent::payload() const {
  return write_string_members({{"requestId", request_id}, {"kind", kind}, {"data", data}});
}

// The members before "data" are fixed once here, so each added line only appends its own data
// after them.
StreamEventsOfKind::StreamEventsOfKind(Emitter& emitter, std::string_view event, std::string_view request_id,
                                       std::string_view kind)
    : emitter_(emitter), event_(event), payloads_({{"requestId", request_id}, {"kind", kind}}, "data") {}

void StreamEventsOfKind::add(std::string_view data) {
  payloads_.append_utf8(batch_.text(), data);
  batch_.end_payload();
  // A full batch goes mid-piece; the caller's send after the piece hands over whatever is left.
  if (batch_.full()) send();
}

void StreamEventsOfKind::send() { emitter_.emit_batch(event_, batch_); }

void emit_stream_event(Emitter& emitter, std::string_view request_id, std::string_view kind,
                       std::optional<std::string_view> data) {
  emitter.emit(kLlmStreamEvent, StreamEvent{request_id, kind, data}.payload());
}

void emit_ollama_event(Emitter& emitter, std::string_view request_id, std::string_view kind,
                       std::optional<std::string_view> data) {
  emitter.emit(kOllamaEvent, StreamEvent{request_id, kind, data}.payload());
}

}  // namespace velloran
