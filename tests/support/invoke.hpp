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
#include "support/recording_app.hpp"
#include "util/json.hpp"

namespace velloran::testing {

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
Result invoke(const std::string& command, std::string_view args_json = "{}", std::shared_ptr<AppHandle> app = nullptr,
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace velloran::testing
