// Calls commands in-process through the real dispatcher, for tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/app_handle.hpp"
#include "commands/invocation.hpp"
#include "util/json.hpp"

namespace velloran::testing {

struct Event {
  std::string name;
  Json payload;
};

// An application handle that records events and has settable folders.
class RecordingApp final : public AppHandle {
 public:
  void emit(std::string_view event, std::string payload) override;
  std::expected<std::filesystem::path, std::string> resource_dir() const override;
  std::expected<std::filesystem::path, std::string> app_data_dir() const override;

  std::vector<Event> events() const;

  std::optional<std::filesystem::path> resources;
  std::optional<std::filesystem::path> data;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// The outcome with its JSON parsed.
struct Result {
  bool ok = false;
  Json value;
};

// Builds an invocation from JSON argument text.
Invocation make_invocation(std::string command, std::string_view args_json, std::shared_ptr<AppHandle> app,
                           Responder respond);

// Invokes a command (answering "not found" like the shell) and waits for its
// outcome, also when it runs as a task.
Result invoke(const std::string& command, std::string_view args_json = "{}",
              std::shared_ptr<AppHandle> app = nullptr,
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace velloran::testing
