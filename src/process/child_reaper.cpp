#include "process/child_reaper.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "process/pidfd.hpp"

namespace velloran::child_reaper {
namespace {

// One thread that reaps every child handed to it as soon as it exits: the
// given-up children, and those whose owner asked for it while keeping the
// handle (the status then waits in the handle's state). It also ends a
// given-up child that outlives its grace (SIGTERM, later SIGKILL). It sleeps
// in poll() on a pidfd per child (readable once the child has exited) and an
// eventfd that announces new children, waking for the next deadline. Where
// pidfds are not available it looks at its children once a second instead.
//
// It signals and reaps under the state's lock, as `kill` and `wait` do, so
// that a signal never reaches a process that has since taken the pid. A
// child that leads a process group is kept unreaped after its exit until its
// group has been sent SIGKILL, for the same reason: its pid is the group's id.
class Reaper {
 public:
  static Reaper& instance() {
    // Never destroyed: the thread may still be polling while the process exits.
    static Reaper* reaper = new Reaper;
    return *reaper;
  }

  void adopt(std::shared_ptr<ChildProcess::State> state, std::optional<Ending> ending = std::nullopt) {
    {
      std::lock_guard lock(mutex_);
      arrivals_.push_back(Arrival{std::move(state), ending});
      if (!started_) {
        started_ = true;
        try {
          std::thread([this] { run(); }).detach();
        } catch (...) {
          // No thread: the child stays a zombie until the back end exits, the
          // best that can be done without one.
          started_ = false;
          arrivals_.clear();
          return;
        }
      }
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  struct Arrival {
    std::shared_ptr<ChildProcess::State> state;
    std::optional<Ending> ending;
  };
  struct Child {
    std::shared_ptr<ChildProcess::State> state;
    UniqueFd pidfd;  // empty where pidfds are not available
    std::optional<Ending> ending;
    bool terminated = false;
    bool killed = false;
    bool exited = false;  // a group leader that has exited, kept unreaped until its group is ended
  };

  // Reaps the child if it has exited: true once it is reaped, or is not ours
  // to reap any more. Called with the state's lock held.
  static bool reap_if_exited(const ChildProcess::State& state) {
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(state.pid, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == state.pid) state.record(raw);
    return r != 0;
  }

  // Whether a group leader has exited, leaving it unreaped. Called with the
  // state's lock held.
  static std::optional<bool> has_exited(const ChildProcess::State& state) {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(state.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::nullopt;
    return info.si_pid != 0;
  }

  // Reaps the child if it has exited and sends what its ending calls for;
  // true once it is reaped (by us or its owner). A group leader is reaped
  // only after its group's SIGKILL.
  static bool look_after(Child& c, Clock::time_point now) {
    const ChildProcess::State& state = *c.state;
    std::lock_guard lock(state.mutex);
    if (state.status) return true;
    if (!state.group) {
      if (reap_if_exited(state)) return true;
    } else if (!c.exited) {
      const auto exited = has_exited(state);
      if (!exited) return true;  // not ours to reap any more
      c.exited = *exited;
      // What is left of its group ends with it: SIGTERM now, unless an
      // ending has sent one already, and SIGKILL a grace later.
      if (c.exited && !c.terminated && !c.killed) {
        const auto grace = c.ending ? c.ending->kill_at - c.ending->terminate_at : Clock::duration(state.group_grace);
        c.ending = Ending{now, now + grace};
      }
    }
    if (c.ending && !c.killed && now >= c.ending->kill_at) {
      ::kill(state.signal_target(), SIGKILL);
      c.killed = true;
    } else if (c.ending && !c.terminated && now >= c.ending->terminate_at) {
      ::kill(state.signal_target(), SIGTERM);
      c.terminated = true;
    }
    return state.group && c.exited && c.killed && reap_if_exited(state);
  }

  void run() {
    std::vector<Child> children;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        for (Arrival& a : arrivals_) {
          // A child handed over again (watched, then given up) keeps its
          // entry and takes the ending.
          auto known = std::find_if(children.begin(), children.end(),
                                    [&](const Child& c) { return c.state == a.state; });
          if (known != children.end()) {
            if (a.ending) known->ending = a.ending;
            continue;
          }
          const pid_t pid = a.state->pid;
          children.push_back(Child{std::move(a.state), UniqueFd(pidfd::open(pid)), a.ending});
        }
        arrivals_.clear();
      }
      const auto now = Clock::now();
      std::erase_if(children, [&](Child& c) { return look_after(c, now); });

      fds.clear();
      fds.push_back(pollfd{wake_.get(), POLLIN, 0});
      // Without a wake-up descriptor new arrivals are found by time as well.
      bool polling_by_time = !wake_;
      std::optional<Clock::time_point> next_deadline;
      for (const Child& c : children) {
        if (c.exited) {
          // Kept as a zombie until its group's SIGKILL, which its deadline
          // brings: its descriptor would stay readable.
        } else if (c.pidfd) {
          fds.push_back(pollfd{c.pidfd.get(), POLLIN, 0});
        } else {
          polling_by_time = true;
        }
        if (c.ending && !c.killed) {
          const auto due = c.terminated ? c.ending->kill_at : c.ending->terminate_at;
          if (!next_deadline || due < *next_deadline) next_deadline = due;
        }
      }
      int timeout = polling_by_time ? 1000 : -1;
      if (next_deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next_deadline - Clock::now()).count();
        const int until_due = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
        timeout = timeout < 0 ? until_due : std::min(timeout, until_due);
      }
      ::poll(fds.data(), fds.size(), timeout);
      std::uint64_t count;
      while (::read(wake_.get(), &count, sizeof count) > 0) {
      }
    }
  }

  std::mutex mutex_;
  std::vector<Arrival> arrivals_;
  bool started_ = false;
  UniqueFd wake_;
};

}  // namespace

void adopt(std::shared_ptr<ChildProcess::State> state, std::optional<Ending> ending) {
  Reaper::instance().adopt(std::move(state), ending);
}

}  // namespace velloran::child_reaper
