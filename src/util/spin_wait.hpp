// A short busy wait, for the few places where a thread expects another's
// word within microseconds: going to sleep and being woken would cost more
// than the wait. Keep the limits far below a frame.
#pragma once

#include <sched.h>

#include <chrono>

namespace velloran {

// Polls `ready` until it answers true or `limit` has passed; tells which.
// Each turn yields the processor, so the waiting thread never keeps a
// runnable one off its core: on a machine with few cores the thread it
// waits for (or the web view's) may need that very core.
template <class Ready>
bool spin_until(Ready&& ready, std::chrono::nanoseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    sched_yield();
  }
  return true;
}

}  // namespace velloran
