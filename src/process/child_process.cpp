/*
 * Gives each handle a shared State (pid, pipes, mutex, recorded status), which the reaper thread
 * may hold too. Every reaping path here records the status under the State's mutex, and `kill`
 * checks that status under the same mutex, so a signal never follows a reap. The methods that
 * release the handle (`detach`, `give_up`, `end`, the destructor and move assignment) move the
 * State out, close its pipes and hand an unreaped child to `child_reaper`, differing only in the
 * ending schedule they pass.
 */
#include "process/child_process.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

#include "process/child_reaper.hpp"
#include "process/child_state.hpp"
#include "process/pidfd.hpp"
#include "util/os_error.hpp"

namespace velloran {

ChildProcess::ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child this handle held is given up first, as dropping the handle would, so it is not
    // left a zombie.
    detach();
    state_ = std::move(other.state_);
  }
  return *this;
}
ChildProcess::~ChildProcess() { detach(); }

pid_t ChildProcess::pid() const { return state_ ? state_->pid : -1; }

// Moving out empties the slot, so a second take gives an empty UniqueFd.
UniqueFd ChildProcess::take_stdin() { return state_ ? std::move(state_->pipes[0]) : UniqueFd(); }
UniqueFd ChildProcess::take_stdout() { return state_ ? std::move(state_->pipes[1]) : UniqueFd(); }
UniqueFd ChildProcess::take_stderr() { return state_ ? std::move(state_->pipes[2]) : UniqueFd(); }

std::expected<void, std::string> ChildProcess::kill(int signal) const {
  if (!state_) return std::unexpected(os_error_text(ECHILD));
  std::lock_guard lock(state_->mutex);
  // Once reaped, the pid may belong to another process, so nothing is sent; the lock keeps a reap
  // from falling between this check and the signal.
  if (state_->status) return {};
  if (::kill(state_->signal_target(), signal) != 0) return std::unexpected(last_os_error_text());
  return {};
}

std::expected<ExitStatus, std::string> ChildProcess::wait() const {
  if (!state_) return std::unexpected(os_error_text(ECHILD));
  if (state_->group) {
    // The reaper reaps it, once its group has been ended.
    std::unique_lock lock(state_->mutex);
    // Only the reaper reaps a group leader; this blocks on `reaped` until a status is recorded.
    state_->reaped.wait(lock, [&] { return state_->status.has_value(); });
    return *state_->status;
  }
  {
    std::lock_guard lock(state_->mutex);
    if (state_->status) return *state_->status;
  }
  // Wait for the exit without reaping, so that the pid stays ours (a zombie)
  // until the reaping below, which `kill` cannot overlap.
  siginfo_t info{};
  int rc;
  do {
    // WNOWAIT waits outside the lock so `kill` is not held off for the child's whole run; EINTR
    // retries.
    rc = ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  const int wait_error = rc != 0 ? errno : 0;

  std::lock_guard lock(state_->mutex);
  // Another thread may have reaped between the waitid and the lock; its status is returned instead
  // of waitpid failing with ECHILD.
  if (state_->status) return *state_->status;  // reaped meanwhile by another call
  if (wait_error != 0) return std::unexpected(os_error_text(wait_error));
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(state_->pid, &raw, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(last_os_error_text());
  return state_->record(raw);
}

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() const {
  if (!state_) return std::unexpected(os_error_text(ECHILD));
  std::lock_guard lock(state_->mutex);
  // A group leader is only reported here, once the reaper has recorded it; before that the result
  // is empty.
  if (state_->status || state_->group) return state_->status;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(state_->pid, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(last_os_error_text());
  // 0 from WNOHANG: still running.
  if (r == 0) return std::optional<ExitStatus>();
  return std::optional<ExitStatus>(state_->record(raw));
}

void ChildProcess::reap_on_exit() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // An already-reaped child is not handed to the reaper; the handle keeps the State either way.
    if (state_->status) return;
  }
  child_reaper::adopt(state_);
}

void ChildProcess::detach() {
  if (!state_) return;
  std::shared_ptr<State> state = std::move(state_);
  for (auto& p : state->pipes) p.reset();
  {
    std::lock_guard lock(state->mutex);
    if (state->status) return;
  }
  child_reaper::adopt(std::move(state));
}

void ChildProcess::give_up(std::chrono::milliseconds grace, std::chrono::milliseconds after_terminate) {
  if (!state_) return;
  std::shared_ptr<State> state = std::move(state_);
  for (auto& p : state->pipes) p.reset();
  {
    std::lock_guard lock(state->mutex);
    if (state->status) return;
  }
  // With grace 5 s and after_terminate 2 s, SIGTERM goes at +5 s and SIGKILL at +7 s, unless the
  // child exits first.
  const auto terminate_at = child_reaper::Clock::now() + grace;
  child_reaper::adopt(std::move(state), child_reaper::Ending{terminate_at, terminate_at + after_terminate});
}

void ChildProcess::end(std::chrono::milliseconds grace) {
  if (!state_) return;
  std::shared_ptr<State> state = std::move(state_);
  for (auto& p : state->pipes) p.reset();
  UniqueFd exited;  // readable once the child has exited
  {
    std::lock_guard lock(state->mutex);
    if (state->status) return;
    // Not reaped while the lock is held, so the descriptor is this child's.
    exited.reset(pidfd::open(state->pid));
  }
  const auto now = child_reaper::Clock::now();
  // The State is copied rather than moved, since it is polled below; SIGTERM goes now and SIGKILL
  // at now + grace.
  child_reaper::adopt(state, child_reaper::Ending{now, now + grace});
  // A moment for the SIGKILL to take effect; a process stuck in the kernel
  // is left to the reaper.
  const auto limit = grace + std::chrono::seconds(2);
  if (exited) {
    (void)pidfd::exited_within(exited.get(), limit);
    return;
  }
  // Without pidfds: the reaper's record, or the exit seen without reaping.
  const auto deadline = child_reaper::Clock::now() + limit;
  while (child_reaper::Clock::now() < deadline) {
    {
      std::lock_guard lock(state->mutex);
      if (state->status) return;
      siginfo_t info{};
      // The exit is peeked at without reaping, under the lock, so the reaper's own reap is not
      // raced; si_pid stays 0 while it runs.
      if (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velloran
