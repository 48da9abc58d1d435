// The process-wide reaper of children: it reaps each child handed to it as
// soon as the child exits, so that no zombie stays behind, and ends a
// given-up child that outlives its grace. Internal to the process layer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "process/child_state.hpp"

namespace velloran::child_reaper {

using Clock = std::chrono::steady_clock;

// When a child still running is ended: SIGTERM at `terminate_at`, SIGKILL at
// `kill_at`.
struct Ending {
  Clock::time_point terminate_at;
  Clock::time_point kill_at;
};

// Hands the child over. A child handed over again keeps its place and takes
// the ending given, if any.
void adopt(std::shared_ptr<ChildProcess::State> state, std::optional<Ending> ending = std::nullopt);

}  // namespace velloran::child_reaper
