#include "llm/stream_events.hpp"

namespace velloran {
namespace {

void emit_event(Emitter& emitter, std::string_view name, std::string_view request_id, std::string_view kind,
                std::optional<std::string_view> data) {
  StreamEvent event{std::string(request_id), std::string(kind), std::nullopt};
  if (data) event.data = std::string(*data);
  emitter.emit(name, write_json(to_reply(event)));
}

}  // namespace

OrderedJson to_reply(const StreamEvent& event) {
  OrderedJson out = OrderedJson::object();
  out["requestId"] = event.request_id;
  out["kind"] = event.kind;
  if (event.data) out["data"] = *event.data;
  return out;
}

void emit_stream_event(Emitter& emitter, std::string_view request_id, std::string_view kind,
                       std::optional<std::string_view> data) {
  emit_event(emitter, kLlmStreamEvent, request_id, kind, data);
}

void emit_ollama_event(Emitter& emitter, std::string_view request_id, std::string_view kind,
                       std::optional<std::string_view> data) {
  emit_event(emitter, kOllamaEvent, request_id, kind, data);
}

}  // namespace velloran
