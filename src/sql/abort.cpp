/*
 * Implements the abort signal with an atomic flag, an eventfd and an optional hook. fire() sets
 * the flag once, makes the eventfd readable so that any poll in wait_fd or sleep_for wakes, and
 * then runs the hook under its mutex. Waits check the flag before and after each poll, so a fire
 * before or during a wait ends it. If the eventfd could not be made, waits rely on the flag alone
 * and sleeping becomes a plain sleep.
 */
#include "sql/abort.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace velloran {

ExecutionAbort::ExecutionAbort() : event_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ExecutionAbort::~ExecutionAbort() {
  if (event_fd_ >= 0) close(event_fd_);
}

void ExecutionAbort::fire() {
  // The exchange lets only the first call through, so a second fire() does nothing and the hook
  // runs at most once.
  if (fired_.exchange(true, std::memory_order_acq_rel)) return;
  if (event_fd_ >= 0) {
    const std::uint64_t one = 1;
    // Nothing here reads the counter back, so the descriptor stays readable and also wakes every
    // later poll.
    [[maybe_unused]] const ssize_t n = write(event_fd_, &one, sizeof one);
  }
  std::lock_guard lock(hook_mutex_);
  if (hook_) hook_();
}

ExecutionAbort::Wait ExecutionAbort::wait_fd(int fd, bool for_read, int timeout_ms) const {
  if (fired()) return Wait::aborted;
  pollfd fds[2] = {{fd, static_cast<short>(for_read ? POLLIN : POLLOUT), 0}, {event_fd_, POLLIN, 0}};
  const nfds_t count = event_fd_ >= 0 ? 2 : 1;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int remaining = timeout_ms;
    if (timeout_ms >= 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               start);
      // This is the time left across EINTR retries, never negative: with a 500 ms limit and 200 ms
      // spent, the poll gets 300.
      remaining = spent.count() >= timeout_ms ? 0 : timeout_ms - static_cast<int>(spent.count());
    }
    const int rc = poll(fds, count, remaining);
    if (rc < 0 && errno == EINTR) continue;
    if (fired()) return Wait::aborted;
    if (rc == 0) return Wait::timed_out;
    // Errors and hang-ups count as ready: the driver's own read reports them.
    return Wait::ready;
  }
}

bool ExecutionAbort::sleep_for(std::chrono::milliseconds duration) const {
  if (fired()) return false;
  if (event_fd_ < 0) {
    usleep(static_cast<useconds_t>(duration.count()) * 1000);
    return !fired();
  }
  // Polling the eventfd itself means only a fire or the timeout ends the sleep; a timeout gives
  // true.
  return wait_fd(event_fd_, true, static_cast<int>(duration.count())) != Wait::aborted && !fired();
}

void ExecutionAbort::set_interrupt(std::function<void()> hook) const {
  std::lock_guard lock(hook_mutex_);
  hook_ = std::move(hook);
}

}  // namespace velloran
