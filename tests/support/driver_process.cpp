/*
 * Runs the driver as a child process with its standard input and output on pipes, and exchanges
 * one JSON object per line with it. The constructor spawns the child and keeps the parent's write
 * end (`in_`) and read end (`out_`). `send`/`send_line` write requests. `read_line` buffers raw
 * output until a newline. `next` parses one line. `call` tags a request with a fresh id and skips
 * other lines, storing them in `seen`, until the reply with that id arrives. `wait` closes input
 * and reaps the child; otherwise the destructor kills it.
 */
#include "support/driver_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

// The parent's environment, copied into the child's so that `extra_env` is added on top of it
// rather than replacing it.
extern char** environ;

namespace velloran::testing {

std::string driver_path() {
  const char* p = std::getenv("VELLORAN_INVOKE");
  if (p == nullptr) throw std::runtime_error("VELLORAN_INVOKE is not set");
  return p;
}

DriverProcess::DriverProcess(std::vector<std::string> options, std::vector<std::string> extra_env,
                             std::vector<std::string> command) {
  int to_child[2], from_child[2];
  // Close-on-exec keeps the child from inheriting the parent's pipe ends. The dup2 onto stdin and
  // stdout gives the child its own descriptors without that flag.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);

  // With no command given, the driver named by VELLORAN_INVOKE runs. Otherwise `command` supplies
  // the program and its leading arguments, and `options` follow them.
  if (command.empty()) command.push_back(driver_path());
  const std::string exe = command.front();
  std::vector<char*> argv;
  // These pointers refer into the local vectors, which outlive the `posix_spawn` call that copies
  // them.
  for (auto& c : command) argv.push_back(c.data());
  for (auto& o : options) argv.push_back(o.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (auto& e : extra_env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child's pipe ends are closed in the parent right after spawning. Otherwise the read end
  // would never see end of file when the driver exits, and the driver would never see end of file
  // on stdin.
  const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) throw std::runtime_error("could not start the driver");
  in_ = to_child[1];
  out_ = from_child[0];
}

DriverProcess::~DriverProcess() {
  // Closing stdin first gives the driver its end of input. It is then killed and reaped, unless
  // `wait` has already reaped it and set `pid_` to -1.
  close_input();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

void DriverProcess::send_line(const std::string& line) {
  std::string data = line + "\n";
  std::size_t off = 0;
  // `write` may accept only part of the data or be interrupted, so the loop resumes at `off` until
  // the whole line, newline included, is written.
  while (off < data.size()) {
    const ssize_t n = ::write(in_, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("write to driver failed");
    }
    off += static_cast<std::size_t>(n);
  }
}

void DriverProcess::send(const Json& id, const std::string& command, const Json& args) {
  Json line = {{"id", id}, {"command", command}, {"args", args}};
  send_line(write_json(line));
}

// `buffer_` keeps bytes read past a newline for the next call. The remaining time is recomputed on
// each pass, so several short reads share one deadline. End of file, a poll error or a timeout
// returns nothing, and any unterminated tail stays in the buffer.
std::optional<std::string> DriverProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<Json> DriverProcess::next(std::chrono::milliseconds timeout) {
  // Lines already in `queued_` are returned before anything new is read.
  if (!queued_.empty()) {
    Json j = std::move(queued_.front());
    queued_.pop_front();
    return j;
  }
  auto line = read_line(timeout);
  if (!line) return std::nullopt;
  auto parsed = parse_json(*line);
  // A line that is not JSON stops the test with the line's text, rather than being skipped.
  if (!parsed) throw std::runtime_error("driver wrote a line that is not JSON: " + *line);
  return std::move(parsed->value);
}

Json DriverProcess::call(const std::string& command, const Json& args, std::chrono::milliseconds timeout) {
  // Ids run "call-1", "call-2", and so on, per process, so concurrent events and replies to `send`
  // can be told apart.
  const std::string id = "call-" + std::to_string(next_id_++);
  send(id, command, args);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    // `left` may already be zero or negative. `read_line` then returns a line only if one is
    // already buffered.
    auto line = next(left);
    if (!line) throw std::runtime_error("no reply to " + command);
    if (line->contains("id") && (*line)["id"] == id) return *line;
    // Events and replies with other ids are kept in order, so a test can inspect them after the
    // call returns.
    seen.push_back(std::move(*line));
  }
}

void DriverProcess::close_input() {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
}

int DriverProcess::wait() {
  // Closing stdin lets a driver that runs until end of input exit by itself.
  close_input();
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  // A signal death maps to 128 plus the signal, as shells report it: SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace velloran::testing
