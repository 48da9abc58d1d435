// What a child's handle shares with the reaper: the pid, our ends of its
// pipes, and its exit status once it is reaped. Internal to the process
// layer.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <array>
#include <mutex>
#include <optional>

#include "process/child_process.hpp"
#include "util/unique_fd.hpp"

namespace velloran {

struct ChildProcess::State {
  pid_t pid = -1;
  std::array<UniqueFd, 3> pipes;  // our ends: stdin, stdout, stderr
  mutable std::mutex mutex;       // guards `status` and the reaping
  mutable std::optional<ExitStatus> status;

  // Records a raw wait status. Called with `mutex` held.
  ExitStatus record(int raw) const {
    ExitStatus s;
    if (WIFEXITED(raw)) {
      s.code = WEXITSTATUS(raw);
    } else {
      s.signal = WTERMSIG(raw);
    }
    status = s;
    return s;
  }
};

}  // namespace velloran
