// The progress events of the model stream, the Ollama pull and the Ollama
// installer: a `StreamEvent` {requestId, kind, data} on "llm-stream-event" or
// "ollama-event". Every event is written on its own and sent at once; a
// failure to deliver one is dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/app_handle.hpp"
#include "util/json.hpp"

namespace velloran {

inline constexpr std::string_view kLlmStreamEvent = "llm-stream-event";
inline constexpr std::string_view kOllamaEvent = "ollama-event";

struct StreamEvent {
  std::string_view request_id;
  std::string_view kind;
  std::optional<std::string_view> data;  // left out of the payload when absent

  // Compact JSON with the members in this order.
  std::string payload() const;
};

// The events of one kind of one request whose data alone differs (a
// stream's lines): each payload is written from the text before the data,
// which is written once.
class StreamEventsOfKind {
 public:
  StreamEventsOfKind(Emitter& emitter, std::string_view event, std::string_view request_id, std::string_view kind);
  // `data` is valid UTF-8 (decoded already).
  void emit(std::string_view data);

 private:
  Emitter& emitter_;
  std::string_view event_;
  JsonStringMembersWithLast payloads_;
};

void emit_stream_event(Emitter& emitter, std::string_view request_id, std::string_view kind,
                       std::optional<std::string_view> data = std::nullopt);
void emit_ollama_event(Emitter& emitter, std::string_view request_id, std::string_view kind,
                       std::optional<std::string_view> data = std::nullopt);

}  // namespace velloran
