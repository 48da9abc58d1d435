#include "process/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>

#include "util/c_string.hpp"
#include "util/os_error.hpp"

extern char** environ;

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

namespace {

constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// ---- the reaper -----------------------------------------------------------

// One thread that reaps every child handed to it as soon as it exits: the
// given-up children, and those whose owner asked for it while keeping the
// handle (the status then waits in the handle's state). It also ends a
// given-up child that outlives its grace (SIGTERM, later SIGKILL). It sleeps
// in poll() on a pidfd per child (readable once the child has exited) and an
// eventfd that announces new children, waking for the next deadline. Where
// pidfds are not available it looks at its children once a second instead.
//
// It signals and reaps under the state's lock, as `kill` and `wait` do, so
// that a signal never reaches a process that has since taken the pid.
class Reaper {
 public:
  using Clock = std::chrono::steady_clock;

  struct Ending {
    Clock::time_point terminate_at;
    Clock::time_point kill_at;
  };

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
  };

  // Reaps the child if it has exited and sends what its ending calls for;
  // true once it is reaped (by us or its owner).
  static bool look_after(Child& c, Clock::time_point now) {
    std::lock_guard lock(c.state->mutex);
    if (c.state->status) return true;
    int raw = 0;
    pid_t r;
    do {
      r = ::waitpid(c.state->pid, &raw, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == c.state->pid) {
      c.state->record(raw);
      return true;
    }
    if (r < 0) return true;  // not ours to reap any more
    if (c.ending && !c.killed && now >= c.ending->kill_at) {
      ::kill(c.state->pid, SIGKILL);
      c.killed = true;
    } else if (c.ending && !c.terminated && now >= c.ending->terminate_at) {
      ::kill(c.state->pid, SIGTERM);
      c.terminated = true;
    }
    return false;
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
          children.push_back(Child{std::move(a.state),
                                   UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))), a.ending});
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
        if (c.pidfd) {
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

// ---- starting ---------------------------------------------------------------

// The child's environment: ours, with `extra` laid over it.
std::expected<std::vector<std::string>, int> child_environment(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  auto overridden = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    return std::any_of(extra.begin(), extra.end(), [&](const auto& e) { return e.first == name; });
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!overridden(*e)) env.emplace_back(*e);
  }
  for (std::size_t i = 0; i < extra.size(); ++i) {
    const auto& [name, value] = extra[i];
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return std::unexpected(EINVAL);
    }
    const bool repeated_later =
        std::any_of(extra.begin() + static_cast<std::ptrdiff_t>(i) + 1, extra.end(),
                    [&](const auto& later) { return later.first == name; });
    if (!repeated_later) {
      std::string entry;
      entry.reserve(name.size() + 1 + value.size());
      entry.append(name).append(1, '=').append(value);
      env.push_back(std::move(entry));
    }
  }
  return env;
}

std::optional<std::string_view> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string_view(entry).substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// The file that execvp would run for `program`, or its errno.
std::expected<std::string, int> find_program(const std::string& program, std::string_view search_path) {
  if (program.empty()) return std::unexpected(ENOENT);
  if (program.find('/') != std::string::npos) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(program, ec);
    if (ec) return std::unexpected(ec.value());
    return absolute.string();
  }
  bool denied = false;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = std::min(search_path.find(':', begin), search_path.size());
    // An empty entry means the current folder.
    const std::string_view dir = end > begin ? search_path.substr(begin, end - begin) : std::string_view(".");
    std::string candidate;
    candidate.reserve(dir.size() + 1 + program.size());
    candidate.append(dir).append(1, '/').append(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      denied = true;
    }
    if (end == search_path.size()) break;
    begin = end + 1;
  }
  return std::unexpected(denied ? EACCES : ENOENT);
}

// A pipe whose two ends are close-on-exec and above the standard streams, so
// that placing the child's ends onto 0, 1 and 2 never overwrites another.
std::expected<std::array<UniqueFd, 2>, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  std::array<UniqueFd, 2> ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (auto& end : ends) {
    if (end.get() <= STDERR_FILENO) {
      const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      if (moved < 0) return std::unexpected(errno);
      end.reset(moved);
    }
  }
  return ends;
}

// A posix_spawn settings object, initialised and destroyed with its owner.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { Init(&value_); }
  ~SpawnObject() { Destroy(&value_); }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T* get() { return &value_; }

 private:
  T value_;
};
using SpawnActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

std::expected<ChildProcess, std::string> fail(int err) { return std::unexpected(os_error_text(err)); }

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::start(const ChildOptions& options) {
  if (has_nul(options.program) || (options.cwd && has_nul(*options.cwd)) ||
      (options.output_file && has_nul(*options.output_file)) ||
      std::any_of(options.args.begin(), options.args.end(), [](const std::string& a) { return has_nul(a); })) {
    return fail(EINVAL);
  }
  auto env = child_environment(options.env);
  if (!env) return fail(env.error());
  auto exe = find_program(options.program, env_value(*env, "PATH").value_or(kDefaultPath));
  if (!exe) return fail(exe.error());

  auto state = std::make_shared<State>();
  SpawnActions actions;
  // Our ends stay in `state`; the child's ends are closed here after the spawn.
  std::array<UniqueFd, 3> child_ends;
  UniqueFd output_file;  // shared by standard output and standard error
  const std::array<Stdio, 3> modes{options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int stream = 0; stream < 3; ++stream) {
    const auto i = static_cast<std::size_t>(stream);
    if (modes[i] == Stdio::pipe) {
      auto ends = make_pipe();
      if (!ends) return fail(ends.error());
      // Standard input is read by the child; the two others are written.
      const bool child_reads = stream == STDIN_FILENO;
      child_ends[i] = std::move((*ends)[child_reads ? 0 : 1]);
      state->pipes[i] = std::move((*ends)[child_reads ? 1 : 0]);
      posix_spawn_file_actions_adddup2(actions.get(), child_ends[i].get(), stream);
    } else if (modes[i] == Stdio::file && stream != STDIN_FILENO) {
      if (!output_file) {
        if (!options.output_file) return fail(EINVAL);
        output_file = UniqueFd(::open(options.output_file->c_str(),
                                      O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!output_file) return fail(errno);
      }
      posix_spawn_file_actions_adddup2(actions.get(), output_file.get(), stream);
    } else {
      posix_spawn_file_actions_addopen(actions.get(), stream, "/dev/null",
                                       stream == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd->c_str());
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  SpawnAttributes attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(attr.get(), flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(options.program.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : *env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = ::posix_spawn(&state->pid, exe->c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) return fail(rc);
  return ChildProcess(std::move(state));
}

ChildProcess::ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    detach();
    state_ = std::move(other.state_);
  }
  return *this;
}
ChildProcess::~ChildProcess() { detach(); }

pid_t ChildProcess::pid() const { return state_ ? state_->pid : -1; }

UniqueFd ChildProcess::take_stdin() { return state_ ? std::move(state_->pipes[0]) : UniqueFd(); }
UniqueFd ChildProcess::take_stdout() { return state_ ? std::move(state_->pipes[1]) : UniqueFd(); }
UniqueFd ChildProcess::take_stderr() { return state_ ? std::move(state_->pipes[2]) : UniqueFd(); }

std::expected<void, std::string> ChildProcess::kill(int signal) const {
  if (!state_) return std::unexpected(os_error_text(ECHILD));
  std::lock_guard lock(state_->mutex);
  if (state_->status) return {};
  if (::kill(state_->pid, signal) != 0) return std::unexpected(last_os_error_text());
  return {};
}

std::expected<ExitStatus, std::string> ChildProcess::wait() const {
  if (!state_) return std::unexpected(os_error_text(ECHILD));
  {
    std::lock_guard lock(state_->mutex);
    if (state_->status) return *state_->status;
  }
  // Wait for the exit without reaping, so that the pid stays ours (a zombie)
  // until the reaping below, which `kill` cannot overlap.
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  const int wait_error = rc != 0 ? errno : 0;

  std::lock_guard lock(state_->mutex);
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
  if (state_->status) return state_->status;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(state_->pid, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(last_os_error_text());
  if (r == 0) return std::optional<ExitStatus>();
  return std::optional<ExitStatus>(state_->record(raw));
}

void ChildProcess::reap_on_exit() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->status) return;
  }
  Reaper::instance().adopt(state_);
}

void ChildProcess::detach() {
  if (!state_) return;
  std::shared_ptr<State> state = std::move(state_);
  for (auto& p : state->pipes) p.reset();
  {
    std::lock_guard lock(state->mutex);
    if (state->status) return;
  }
  Reaper::instance().adopt(std::move(state));
}

void ChildProcess::give_up(std::chrono::milliseconds grace, std::chrono::milliseconds after_terminate) {
  if (!state_) return;
  std::shared_ptr<State> state = std::move(state_);
  for (auto& p : state->pipes) p.reset();
  {
    std::lock_guard lock(state->mutex);
    if (state->status) return;
  }
  const auto terminate_at = Reaper::Clock::now() + grace;
  Reaper::instance().adopt(std::move(state), Reaper::Ending{terminate_at, terminate_at + after_terminate});
}

}  // namespace velloran
