/*
 * An `AppHandle` for tests that records events under a mutex. It signals a condition variable on
 * each event so that test threads can wait for a matching event or a count. Folder paths come from
 * settable optionals, and an unset one is an error.
 */
#include "support/recording_app.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace velloran::testing {

Json RecordedEvent::json() const {
  auto parsed = parse_json(payload);
  // A payload that is not JSON becomes an empty `Json` instead of throwing.
  return parsed ? parsed->value : Json();
}

void RecordingApp::emit(std::string_view event, std::string payload) {
  {
    // The lock is released before notifying, so woken waiters do not block on it at once.
    std::lock_guard lock(mutex_);
    events_.push_back(RecordedEvent{std::string(event), std::move(payload)});
  }
  changed_.notify_all();
}

std::expected<std::filesystem::path, std::string> RecordingApp::resource_dir() const {
  if (resources) return *resources;
  return std::unexpected(std::string("unknown path"));
}

std::expected<std::filesystem::path, std::string> RecordingApp::app_data_dir() const {
  if (data) return *data;
  return std::unexpected(std::string("unknown path"));
}

std::vector<RecordedEvent> RecordingApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingApp::stream_events(std::string_view event, std::string_view request_id) const {
  std::vector<std::string> out;
  // Works on a snapshot from `events()`, so emitters are not blocked while this parses.
  for (const auto& e : events()) {
    // A name mismatch fails the test but does not stop the loop. That event is still filtered by
    // request id.
    EXPECT_EQ(e.name, event);
    const Json j = e.json();
    if (j["requestId"] != request_id) continue;
    std::string s = j["kind"];
    // `data` must be a string. For example, kind "chunk" with data "ab" becomes "chunk:ab".
    if (j.contains("data")) s += ":" + j["data"].get<std::string>();
    out.push_back(std::move(s));
  }
  return out;
}

bool RecordingApp::wait_for(const std::function<bool(const RecordedEvent&)>& match,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked under the lock before waiting, so an event recorded earlier counts at
  // once.
  return changed_.wait_for(lock, timeout, [&] { return std::ranges::any_of(events_, match); });
}

bool RecordingApp::wait_for_count(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
}

}  // namespace velloran::testing
