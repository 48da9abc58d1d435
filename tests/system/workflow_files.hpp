// Calls of the workflow-file commands for the tests of both files.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/invoke.hpp"

namespace velloran::testing {

inline Result read_workflow(const std::filesystem::path& p) {
  return invoke("read_workflow_file", write_json(Json{{"path", p.string()}}));
}

inline Result write_workflow(const std::string& p, const std::string& content) {
  return invoke("write_workflow_file", write_json(Json{{"path", p}, {"content", content}}));
}

// The call on a thread of its own, so that a call that never ends fails the
// test instead of hanging it.
inline std::optional<Result> within(std::function<Result()> call, std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<Result>>();
  auto outcome = done->get_future();
  std::thread([done, call = std::move(call)] { done->set_value(call()); }).detach();
  if (outcome.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return outcome.get();
}

}  // namespace velloran::testing
