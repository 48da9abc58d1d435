// The abort of one query's execution step. When the statement timer fires,
// the command replies at once and fires this signal; the execution step,
// which waits on its sockets only through here, then stops, drops its
// connection and ends on its own. No cancel request is sent to the server.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

namespace velloran {

class ExecutionAbort {
 public:
  ExecutionAbort();
  ~ExecutionAbort();
  ExecutionAbort(const ExecutionAbort&) = delete;
  ExecutionAbort& operator=(const ExecutionAbort&) = delete;

  // Wakes every wait, now and later, and runs the interrupt hook once.
  void fire();
  bool fired() const { return fired_.load(std::memory_order_acquire); }

  enum class Wait { ready, timed_out, aborted };
  // Waits until `fd` is readable (or writable), the signal fires, or
  // `timeout_ms` passes (negative: no limit).
  Wait wait_fd(int fd, bool for_read, int timeout_ms = -1) const;
  // Sleeps up to `duration`; false when the signal fired.
  bool sleep_for(std::chrono::milliseconds duration) const;

  // A hook for engines that are interrupted by a call rather than a wake-up
  // (SQLite). It runs under a lock, so clearing it waits for a running
  // fire() to finish.
  void set_interrupt(std::function<void()> hook) const;

 private:
  int event_fd_ = -1;
  std::atomic<bool> fired_{false};
  mutable std::mutex hook_mutex_;
  mutable std::function<void()> hook_;
};

}  // namespace velloran
