// A short busy wait, for the few places where a thread expects another's
// word within microseconds: going to sleep and being woken would cost more
// than the wait. Keep the limits far below a frame.
#pragma once

#include <chrono>

namespace velloran {

// Polls `ready` until it answers true or `limit` has passed; tells which.
template <class Ready>
bool spin_until(Ready&& ready, std::chrono::nanoseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= until) return false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();  // lets the core's other thread run, and saves power
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  return true;
}

}  // namespace velloran
