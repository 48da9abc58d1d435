// Child processes of the back end (MCP servers, npm and npx, the Ollama
// installer), started with POSIX spawn and pipes.
//
// Starting:
// - `program` is looked up like execvp does: a name without "/" is searched in
//   the directories of PATH (the child's PATH when `env` sets one, else the
//   back end's; "/usr/local/bin:/usr/bin:/bin" when there is none), a name
//   with "/" is used as a path. Relative paths and relative PATH entries are
//   taken from the back end's working folder, and the file found runs by its
//   absolute path, whatever `cwd` the child starts in; the child's PATH has
//   those entries made absolute the same way, so that what it looks up
//   itself (a script's "#!/usr/bin/env node") is what the back end would
//   find, never a file of that name in `cwd`. The arguments are handed over
//   as a list, never through a shell, so no character in them has a meaning
//   of its own.
// - The child inherits the back end's environment with `env` laid over it (a
//   name given there replaces the inherited value; a later entry of the same
//   name wins), runs in `cwd` when one is given, and gets each of its three
//   standard streams either as a pipe to us or the null device.
// - It inherits no other descriptor: the pipes are made close-on-exec and
//   every descriptor from 3 up is closed in the child before the program runs,
//   whatever other parts of the process left open. Signal dispositions and
//   the signal mask are reset to the defaults in the child, so that a back end
//   that ignores SIGPIPE does not hand that on.
// - A start failure (program not found, not executable, `cwd` missing, a NUL
//   byte in a text) is the operating system's error text, "... (os error N)",
//   and leaves nothing behind.
//
// Ending:
// - `wait` blocks until the child exits and gives its exit status; `kill`
//   sends a signal. Both may be called from different threads at the same time
//   (a worker waiting while another kills): the child is reaped under a lock
//   that `kill` also takes, so a signal never reaches a process that has since
//   taken the child's pid.
// - A child that is given up (`detach`, or the handle dropped) is neither
//   signalled nor waited for by the caller: its pipes still held are closed and
//   one process-wide reaper thread collects its exit status when it ends, so
//   that no zombie stays behind. `give_up` does the same, and the reaper ends
//   the child if it still runs after a grace period. `reap_on_exit` hands a
//   child that is kept to the reaper too: it is reaped the moment it exits.
// - Nothing else in the process may reap our children (no waitpid(-1), no
//   SIGCHLD set to SIG_IGN); `wait` then fails with ECHILD's text.
//
// Process groups: a child started with `own_process_group` leads a group of
// its own, which holds whatever it starts (a launcher's shell and the
// program behind it) unless that leaves on purpose, as a daemon does. The
// group ends with the child:
// - every signal sent through the handle (`kill`, `end`, the ending after
//   `give_up`) goes to the whole group;
// - once the child has exited, what is left of its group is sent SIGTERM,
//   unless an ending sent it already, and SIGKILL `group_grace` after that
//   SIGTERM (or at the ending's own SIGKILL);
// - the child is reaped only after that last SIGKILL. Until then its pid,
//   which is the group's id, stays taken, so that no signal meant for the
//   group can reach a later group that took the number.
// Such a child is handed to the reaper when it starts: `wait` and `try_wait`
// give its status once the reaper has reaped it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/unique_fd.hpp"

namespace velloran {

// Where one standard stream of the child goes. `file`: the child's output
// is written to `ChildOptions::output_file` (standard output and standard
// error only).
enum class Stdio { null_device, pipe, file };

struct ChildOptions {
  std::string program{};
  std::vector<std::string> args{};  // after the program name, in order
  std::optional<std::string> cwd{};
  std::vector<std::pair<std::string, std::string>> env{};  // laid over the inherited environment
  Stdio stdin_mode = Stdio::null_device;
  Stdio stdout_mode = Stdio::null_device;
  Stdio stderr_mode = Stdio::null_device;
  // For the streams set to Stdio::file: created when missing (mode 0600) and
  // emptied, so that it holds the output of this run only.
  std::optional<std::string> output_file{};
  // The child leads a new session of its own (setsid), apart from our
  // terminal and process group: for daemons that outlive the call.
  bool new_session = false;
  // The child leads a process group of its own that ends with it (above);
  // what is left of the group after the child's exit has `group_grace`
  // between its SIGTERM and its SIGKILL. Not together with `new_session`.
  bool own_process_group = false;
  std::chrono::milliseconds group_grace{std::chrono::seconds(3)};
};

// How a child ended: exactly one of the two is set.
struct ExitStatus {
  std::optional<int> code{};    // it exited with this code (0 to 255)
  std::optional<int> signal{};  // it was ended by this signal

  bool success() const { return code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class ChildProcess {
 public:
  static std::expected<ChildProcess, std::string> start(const ChildOptions& options);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Dropping the handle gives the child up as `detach` does: it is not killed.
  ~ChildProcess();

  pid_t pid() const;

  // Our ends of the piped streams, for the caller to keep, pass to a thread or
  // close (closing standard input shows the child the end of its input). A
  // stream that was not piped, or was taken already, gives an empty UniqueFd.
  UniqueFd take_stdin();
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // Sends `signal` (to the child's group, when it leads one) unless the child
  // has been reaped already (then nothing is sent and it succeeds). The
  // error is the operating system's text.
  std::expected<void, std::string> kill(int signal = SIGKILL) const;

  // Blocks until the child exits, then reaps it. Every later call gives the
  // same status at once.
  std::expected<ExitStatus, std::string> wait() const;

  // The status if the child has exited (and reaps it), nothing while it runs.
  std::expected<std::optional<ExitStatus>, std::string> try_wait() const;

  // Lets the reaper reap the child as soon as it exits, while the handle is
  // kept: no zombie waits for a later `wait`, which then (like `try_wait`)
  // gives the status recorded.
  void reap_on_exit();

  // Gives the child up without terminating it: closes the pipe ends still
  // held and leaves its exit to the reaper. The handle is empty afterwards
  // (pid -1; kill and wait fail). Not while another thread is in `wait`.
  void detach();

  // Gives the child up as `detach` does, but without leaving it to run for
  // good: if it has not exited `grace` from now, the reaper sends SIGTERM,
  // and SIGKILL `after_terminate` later. Returns at once.
  void give_up(std::chrono::milliseconds grace, std::chrono::milliseconds after_terminate);

  // Ends the child now and gives it up: SIGTERM at once, then SIGKILL once
  // `grace` has passed if it still runs (to the group, when it leads one),
  // sent by the reaper, which reaps it afterwards. Blocks until the child
  // has exited: about `grace` at most, and a moment after its SIGKILL. The
  // handle is empty afterwards. Not while another thread is in `wait`.
  void end(std::chrono::milliseconds grace);

  struct State;

 private:
  explicit ChildProcess(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace velloran
