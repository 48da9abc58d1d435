// A process named by its pid and the moment it started, so that a record of
// it (kept in a file by whoever started it) never stands for a later process
// that took the same pid; and ending a process so named, whether it is a
// child of ours or not.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velloran {

struct ProcessIdentity {
  pid_t pid = 0;
  // When it started, in clock ticks since boot (/proc/PID/stat).
  std::uint64_t start_ticks = 0;

  bool operator==(const ProcessIdentity&) const = default;
  // "PID TICKS", which parse reads back.
  std::string text() const;
  static std::optional<ProcessIdentity> parse(std::string_view text);
};

// The process that has this pid now; none when there is none or it has
// ended (a zombie that waits for its parent).
std::optional<ProcessIdentity> identify_process(pid_t pid);
// Whether the process named still runs.
bool is_running(const ProcessIdentity& process);
// The session of the process with this pid (its leader's pid); none when
// there is no such process.
std::optional<pid_t> session_of(pid_t pid);

// Ends the process named, with the rest of its process group when it leads
// one (a daemon and the helpers it started): SIGTERM, SIGKILL when it still
// runs after `grace`, then it has `after_kill` to be gone. Once this returns
// successfully the process has ended. A process that is gone already, or
// whose pid another process has taken, is left alone and is no failure. The
// error is the operating system's text.
std::expected<void, std::string> end_process(const ProcessIdentity& process, std::chrono::milliseconds grace,
                                             std::chrono::milliseconds after_kill);

}  // namespace velloran
