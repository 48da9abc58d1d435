/*
 * Runs a child process for tests with posix_spawnp. It writes the given input to the child's stdin
 * and reads stdout and stderr in one poll loop until both close or a deadline passes. The child's
 * environment is this process's with listed edits applied. dev_tools_dir derives a tools path from
 * VELLORAN_TEST_DATA and throws when it is unset.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace velloran::testing {
namespace {

// Each change is NAME=value, which replaces any variable of that name, or -NAME, which removes it.
// For example, {"-HOME", "LANG=C"} drops HOME and sets LANG to C.
std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& change : changes) {
    const bool remove = change.starts_with('-');
    const std::string name = remove ? change.substr(1) : change.substr(0, change.find('='));
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
    if (!remove) env.push_back(change);
  }
  return env;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& input, std::chrono::milliseconds timeout) {
  // A child that leaves before reading all its input must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps these pipe ends out of the child. The dup2 actions give the child fresh
  // descriptors 0 to 2 without that flag, so only those copies survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  // The arguments are copied because the spawn call takes non-const char pointers.
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  std::vector<std::string> vars = child_environment(env);
  std::vector<char*> env_ptrs;
  for (auto& v : vars) env_ptrs.push_back(v.data());
  env_ptrs.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  // The parent then closes its copies of the child's ends. Without this, the output pipes would
  // never report end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("could not start " + args[0] + ": " + std::strerror(rc));
  }

  ChildResult result;
  std::size_t written = 0;
  int in_fd = in[1];
  // With no input, stdin is closed at once so the child sees end of file immediately.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  int out_fd = out[0], err_fd = err[0];
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  // Only the two output pipes keep the loop going. Stdin is written while it stays open, but it
  // never holds the loop open on its own.
  while (out_fd >= 0 || err_fd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    // poll ignores entries with a negative descriptor, so closed pipes simply drop out of the set.
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (::poll(fds, 3, static_cast<int>(left)) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_fd : err_fd;
      if (fd < 0 || fds[i].revents == 0) continue;
      // A read of zero (end of file) or an error closes that pipe.
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fd);
        fd = -1;
      }
    }
    if (in_fd >= 0 && fds[2].revents != 0) {
      // Partial writes advance written. Because SIGPIPE is ignored, a child that stops reading
      // makes write fail instead of killing this process, and stdin is then closed.
      const ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 || written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) ::close(fd);
  }
  // On timeout the child is killed and still reaped, and status keeps the value it has in a
  // default ChildResult.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (timed_out) return result;
  // A child ended by a signal reports 128 plus the signal number, as shells do; SIGKILL gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string dev_tools_dir() {
  const char* tests = std::getenv("VELLORAN_TEST_DATA");
  if (tests == nullptr) throw std::runtime_error("VELLORAN_TEST_DATA is not set");
  return std::string(tests) + "/../tools/dev";
}

}  // namespace velloran::testing
