// A value behind its own lock, for the process-wide registries. A lock is
// poisoned when an operation fails part-way while holding it (an exception
// escaping it), because the value may then be half-changed: every later
// operation is refused, and callers report the registry's "poisoned" message
// or ignore it, as each command requires.
#pragma once

#include <exception>
#include <mutex>
#include <type_traits>
#include <utility>

namespace velloran {

template <typename T>
class Guarded {
 public:
  // Runs `f(value)` under the lock. Returns false, without running `f`, when
  // the lock is poisoned, and false when `f` throws (which poisons it).
  template <typename F>
  bool with(F&& f) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    try {
      std::forward<F>(f)(value_);
      return true;
    } catch (...) {
      poisoned_ = true;
      return false;
    }
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace velloran
