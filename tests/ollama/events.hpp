// The "ollama-event" events of one request as "kind" or "kind:data".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_app.hpp"

namespace velloran::testing {

inline std::vector<std::string> ollama_events(const RecordingApp& app, std::string_view request_id) {
  std::vector<std::string> out;
  // Every recorded event must be an "ollama-event"; those of other request ids are skipped.
  for (const auto& e : app.events()) {
    EXPECT_EQ(e.name, "ollama-event");
    const Json j = e.json();
    if (j["requestId"] != request_id) continue;
    // A payload with kind "progress" and data "Installing" yields "progress:Installing", and
    // without data just "progress".
    std::string s = j["kind"];
    if (j.contains("data")) s += ":" + j["data"].get<std::string>();
    out.push_back(s);
  }
  return out;
}

}  // namespace velloran::testing
