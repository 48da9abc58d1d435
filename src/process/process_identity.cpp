#include "process/process_identity.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "process/pidfd.hpp"
#include "util/os_error.hpp"
#include "util/unique_fd.hpp"

namespace velloran {
namespace {

// The fields of /proc/PID/stat after the command name, which is in
// parentheses and may hold anything, parentheses and blanks included: the
// state is the first of them (field 3), the session the fourth (field 6),
// the start time the twentieth (field 22).
constexpr std::size_t kStateField = 0;
constexpr std::size_t kSessionField = 3;
constexpr std::size_t kStartTimeField = 19;

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The text of /proc/PID/stat (a line of a few hundred bytes). A process
// that ends between the open and the read fails the read with ESRCH: then,
// as for one that is gone, there is none.
std::optional<std::string> read_stat(pid_t pid) {
  const UniqueFd fd(::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text(4096, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  text.resize(filled);
  return text;
}

// Whether the process has ended, after waiting up to `wait` for it. The
// descriptor becomes readable when the process ends, child of ours or not.
std::expected<bool, std::string> ended_within(int fd, std::chrono::milliseconds wait) {
  const int ended = pidfd::exited_within(fd, wait);
  if (ended < 0) return std::unexpected(last_os_error_text());
  return ended == 1;
}

// The signal goes to the whole group when the process leads one.
std::expected<void, std::string> signal_process(int pidfd, pid_t pid, int signal) {
  const int rc = ::getpgid(pid) == pid ? ::kill(-pid, signal) : pidfd::send_signal(pidfd, signal);
  if (rc != 0 && errno != ESRCH) return std::unexpected(last_os_error_text());
  return {};
}

// The fields of /proc/PID/stat from the state on (field 3), up to and
// including `last`; none when there is no such process.
std::optional<std::vector<std::string>> stat_fields(pid_t pid, std::size_t last) {
  if (pid <= 0) return std::nullopt;
  const auto read = read_stat(pid);
  if (!read) return std::nullopt;
  const std::string& stat = *read;
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::string_view rest = std::string_view(stat).substr(name_end + 1);
  while (!rest.empty() && fields.size() <= last) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (end > 0) fields.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (fields.size() <= last) return std::nullopt;
  return fields;
}

}  // namespace

std::string ProcessIdentity::text() const { return fmt::format("{} {}", pid, start_ticks); }

std::optional<ProcessIdentity> ProcessIdentity::parse(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto pid = parse_number<pid_t>(text.substr(0, blank));
  auto ticks = parse_number<std::uint64_t>(text.substr(blank + 1));
  if (!pid || !ticks || *pid <= 0) return std::nullopt;
  return ProcessIdentity{*pid, *ticks};
}

std::optional<ProcessIdentity> identify_process(pid_t pid) {
  const auto fields = stat_fields(pid, kStartTimeField);
  if (!fields) return std::nullopt;
  const std::string& state = (*fields)[kStateField];
  if (state == "Z" || state == "X") return std::nullopt;
  auto ticks = parse_number<std::uint64_t>((*fields)[kStartTimeField]);
  if (!ticks) return std::nullopt;
  return ProcessIdentity{pid, *ticks};
}

std::optional<pid_t> session_of(pid_t pid) {
  const auto fields = stat_fields(pid, kSessionField);
  if (!fields) return std::nullopt;
  return parse_number<pid_t>((*fields)[kSessionField]);
}

bool is_running(const ProcessIdentity& process) { return identify_process(process.pid) == process; }

std::expected<void, std::string> end_process(const ProcessIdentity& process, std::chrono::milliseconds grace,
                                             std::chrono::milliseconds after_kill) {
  // The descriptor holds on to the process itself: once it is open and the
  // process checked, no signal can reach another that took the pid.
  UniqueFd pidfd(pidfd::open(process.pid));
  if (!pidfd) {
    if (errno == ESRCH) return {};
    return std::unexpected(last_os_error_text());
  }
  if (!is_running(process)) return {};
  if (auto sent = signal_process(pidfd.get(), process.pid, SIGTERM); !sent) return sent;
  auto ended = ended_within(pidfd.get(), grace);
  if (!ended) return std::unexpected(std::move(ended.error()));
  if (*ended) return {};
  if (auto sent = signal_process(pidfd.get(), process.pid, SIGKILL); !sent) return sent;
  ended = ended_within(pidfd.get(), after_kill);
  if (!ended) return std::unexpected(std::move(ended.error()));
  if (!*ended) return std::unexpected(os_error_text(ETIMEDOUT));
  return {};
}

}  // namespace velloran
