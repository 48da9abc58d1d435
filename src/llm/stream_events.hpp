// The progress events of the model stream, the Ollama pull and the Ollama
// installer: a `StreamEvent` {requestId, kind, data} on "llm-stream-event" or
// "ollama-event". A failure to deliver one is dropped.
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
// which is written once. They are gathered and handed to the emitter
// together, one batch per received piece of the stream.
class StreamEventsOfKind {
 public:
  StreamEventsOfKind(Emitter& emitter, std::string_view event, std::string_view request_id, std::string_view kind);
  // Adds the event with `data`, valid UTF-8 (decoded already). A batch that
  // has grown large goes at once, so that one piece's events never hold
  // much memory.
  void add(std::string_view data);
  // Sends the events added and not yet sent, in order.
  void send();

 private:
  Emitter& emitter_;
  std::string_view event_;
  JsonStringMembersWithLast payloads_;
  EventBatch batch_;
};

void emit_stream_event(Emitter& emitter, std::string_view request_id, std::string_view kind,
                       std::optional<std::string_view> data = std::nullopt);
void emit_ollama_event(Emitter& emitter, std::string_view request_id, std::string_view kind,
                       std::optional<std::string_view> data = std::nullopt);

}  // namespace velloran
