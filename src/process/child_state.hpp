// What a child's handle shares with the reaper: the pid, our ends of its
// pipes, and its exit status once it is reaped. Internal to the process
// layer.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "process/child_process.hpp"
#include "util/unique_fd.hpp"

namespace velloran {

struct ChildProcess::State {
  pid_t pid = -1;
  std::array<UniqueFd, 3> pipes;  // our ends: stdin, stdout, stderr
  // It leads a process group that ends with it; only the reaper reaps it.
  bool group = false;
  std::chrono::milliseconds group_grace{0};
  mutable std::mutex mutex;  // guards `status` and the reaping
  mutable std::optional<ExitStatus> status;
  mutable std::condition_variable reaped;  // notified once `status` is set

  // Where a signal for the child goes: its group, when it leads one.
  pid_t signal_target() const { return group ? -pid : pid; }

  // Records a raw wait status. Called with `mutex` held.
  ExitStatus record(int raw) const {
    ExitStatus s;
    if (WIFEXITED(raw)) {
      s.code = WEXITSTATUS(raw);
    } else {
      s.signal = WTERMSIG(raw);
    }
    status = s;
    reaped.notify_all();
    return s;
  }
};

}  // namespace velloran
