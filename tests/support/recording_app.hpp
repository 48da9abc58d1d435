// An application handle for in-process tests: it records every event (from
// any thread), lets a test wait for one, and has settable folders.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/app_handle.hpp"
#include "util/json.hpp"

namespace velloran::testing {

struct RecordedEvent {
  std::string name;
  std::string payload;  // JSON text as emitted

  Json json() const;  // the payload parsed
};

class RecordingApp final : public AppHandle {
 public:
  void emit(std::string_view event, std::string payload) override;
  std::expected<std::filesystem::path, std::string> resource_dir() const override;
  std::expected<std::filesystem::path, std::string> app_data_dir() const override;

  std::vector<RecordedEvent> events() const;
  // The `StreamEvent`s of one request, in order, each as "kind" or
  // "kind:data"; an event of another name than `event` fails the test.
  std::vector<std::string> stream_events(std::string_view event, std::string_view request_id) const;
  // Waits until an event satisfies `match`; false after `timeout`.
  bool wait_for(const std::function<bool(const RecordedEvent&)>& match,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until `n` events have been sent.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Unset folders cannot be determined, as the shell reports it.
  std::optional<std::filesystem::path> resources;
  std::optional<std::filesystem::path> data;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
};

}  // namespace velloran::testing
