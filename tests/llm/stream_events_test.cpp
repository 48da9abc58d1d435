/*
 * Checks the JSON text that emit_stream_event and emit_ollama_event hand to a recording emitter.
 * It covers the event name each one uses and the member order requestId, kind, data. The data
 * member is left out when no data argument is given, kept when it is empty, and quotes inside it
 * are escaped.
 */
#include "llm/stream_events.hpp"

#include <gtest/gtest.h>

#include "support/recording_app.hpp"

namespace velloran {
namespace {

TEST(StreamEvents, PayloadLayout) {
  testing::RecordingApp emitter;
  emit_stream_event(emitter, "req-1", "done");
  emit_stream_event(emitter, "req-1", "line", "");
  emit_ollama_event(emitter, "req-2", "progress", "pulling \"x\" 5%");
  const auto events = emitter.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "llm-stream-event");
  EXPECT_EQ(events[0].payload, R"({"requestId":"req-1","kind":"done"})");
  EXPECT_EQ(events[1].payload, R"({"requestId":"req-1","kind":"line","data":""})");
  EXPECT_EQ(events[2].name, "ollama-event");
  EXPECT_EQ(events[2].payload, R"({"requestId":"req-2","kind":"progress","data":"pulling \"x\" 5%"})");
}

}  // namespace
}  // namespace velloran
