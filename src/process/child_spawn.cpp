// Starting a child: its standard streams (pipes, the null device or the
// output file), its folder, descriptors and signal state, then posix_spawn.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "process/child_environment.hpp"
#include "process/child_process.hpp"
#include "process/child_reaper.hpp"
#include "process/child_state.hpp"
#include "util/c_string.hpp"
#include "util/os_error.hpp"

namespace velloran {
namespace {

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
      posix_spawn_file_actions_addopen(actions.get(), stream, "/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY,
                                       0);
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
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(attr.get(), 0);  // a group of its own, named by its pid
  }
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
  if (options.own_process_group && !options.new_session) {
    state->group = true;
    state->group_grace = options.group_grace;
    // Its group must be ended before it is reaped, which only the reaper does.
    child_reaper::adopt(state);
  }
  return ChildProcess(std::move(state));
}

}  // namespace velloran
