/*
 * Runs a program to completion with a modified environment and optional stdin text, and captures
 * its stdout and stderr. It builds `ChildOptions` from `env` and `argv` and starts the child with
 * all three streams piped. A single poll loop then drains both outputs and feeds input until both
 * outputs close or the deadline passes. On timeout the child is killed and the partial result
 * comes back with status -1.
 */
#include "support/run_child.hpp"

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "process/child_process.hpp"
#include "process/pipe_io.hpp"

namespace velloran::testing {

ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& input, std::chrono::milliseconds timeout) {
  ChildOptions options;
  // Variables to remove go through env(1): a child is started with the
  // environment laid over, never thinned.
  for (const auto& e : env) {
    if (e.starts_with('-')) {
      // Once any variable is removed, the program becomes `env`, and the real program and its
      // arguments follow the `-u` options.
      if (options.program.empty()) options.program = "env";
      options.args.insert(options.args.end(), {"-u", e.substr(1)});
    } else {
      const auto eq = e.find('=');
      // An entry without '=' sets the variable to an empty value.
      options.env.emplace_back(e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
    }
  }
  if (options.program.empty()) {
    // `at(0)` throws on an empty `argv` instead of reading past the end.
    options.program = argv.at(0);
    options.args.assign(argv.begin() + 1, argv.end());
  } else {
    options.args.insert(options.args.end(), argv.begin(), argv.end());
  }
  options.stdin_mode = options.stdout_mode = options.stderr_mode = Stdio::pipe;
  auto child = ChildProcess::start(options);
  if (!child) throw std::runtime_error("could not start " + argv[0] + ": " + child.error());

  UniqueFd in = child->take_stdin(), out = child->take_stdout(), err = child->take_stderr();
  ChildResult result;
  std::size_t written = 0;
  // With no input, stdin is closed at once, so a child that reads it sees end of file.
  if (input.empty()) in.reset();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The loop ends only when both output pipes are closed. Stdin may still be open if the child
  // never read it.
  while (out || err) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      (void)child->kill();
      (void)child->wait();
      return result;  // status -1: it did not end in time
    }
    pollfd fds[3] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {in.get(), POLLOUT, 0}};
    if (::poll(fds, 3, static_cast<int>(left)) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      UniqueFd& fd = i == 0 ? out : err;
      if (!fd || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fd.reset();
      }
    }
    if (in && fds[2].revents != 0) {
      const auto n = write_some(in.get(), std::string_view(input).substr(written));
      if (n) written += *n;
      // Stdin closes once all input is written or a write fails, which signals end of input to the
      // child.
      if (!n || written == input.size()) in.reset();
    }
  }
  const auto status = child->wait();
  if (!status) throw std::runtime_error("wait failed: " + status.error());
  // A signal death is reported as 128 plus the signal number, matching the driver's `wait`.
  result.status = status->code ? *status->code : 128 + status->signal.value_or(0);
  return result;
}

std::string dev_tools_dir() {
  const char* tests = std::getenv("VELLORAN_TEST_DATA");
  if (tests == nullptr) throw std::runtime_error("VELLORAN_TEST_DATA is not set");
  // The tools folder is taken as a sibling of the test data folder.
  return std::string(tests) + "/../tools/dev";
}

}  // namespace velloran::testing
