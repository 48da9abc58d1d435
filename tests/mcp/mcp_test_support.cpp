/*
 * Supports the MCP tests with a fixture and with helpers that inspect processes through /proc. The
 * fixture installs a fresh in-memory entry store before each test and disconnects every registered
 * MCP connection after it. processes_and_parents scans the /proc/<pid>/stat files once, and
 * child_pids and process_tree build on that scan. process_state, wait_gone and wait_ended each
 * read one process's stat line and poll it. new_child compares a child_pids snapshot taken before
 * an action with one taken after, so the caller must take the snapshot before the action starts
 * the child.
 */
#include "mcp/mcp_test_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "mcp/mcp_commands.hpp"
#include "mcp/mcp_connection.hpp"
#include "mcp/mcp_registry.hpp"
#include "vault/secret_store.hpp"

namespace velloran::testing {

namespace fs = std::filesystem;

namespace {

// A file of /proc, read whole; none when it cannot be read. The process may
// be gone between the open and the read, which a stream reports by throwing.
std::optional<std::string> read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // An interrupted read is retried. Any other error drops what was read so far and reports none.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    // Zero bytes marks the end of the file. The loop keeps appending until then, so the whole file
    // is returned.
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

void McpTest::SetUp() {
  // With SIGPIPE ignored, writing to a server that has exited makes the write fail instead of
  // killing the test process.
  std::signal(SIGPIPE, SIG_IGN);
  vault_ = std::make_shared<MemoryEntryStore>();
  // vault_ keeps its own reference to the store it hands over, so the test can look at what was
  // stored.
  set_entry_store(vault_);
}

void McpTest::TearDown() {
  // Passing nullopt clears any wait setting a test made, so it does not carry over into the next
  // test.
  set_mcp_waits_for_testing(std::nullopt);
  // The ids are copied out inside with() and disconnected only after it returns. The registry is
  // then not held during mcp_disconnect, and the map is not changed while it is being iterated.
  std::vector<std::string> ids;
  mcp_registry().with([&](McpConnections& servers) {
    for (const auto& entry : servers) ids.push_back(entry.first);
  });
  for (const auto& id : ids) mcp_disconnect(id);
}

std::string McpTest::scripted_server() {
  // VELLORAN_TEST_DATA names the test data root. When it is unset, the relative path "tests" is
  // used, which resolves against the working directory.
  const char* data = std::getenv("VELLORAN_TEST_DATA");
  return (fs::path(data ? data : "tests") / "mcp" / "fixtures" / "scripted_server.py").string();
}

// Every process and its parent, from /proc.
std::vector<std::pair<pid_t, pid_t>> processes_and_parents() {
  std::vector<std::pair<pid_t, pid_t>> all;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries of /proc are processes; entries such as "self" or "net" are skipped.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const auto read = read_proc_file((entry.path() / "stat").string());
    // A process that ended during the scan has no readable stat and is left out.
    if (!read) continue;
    const std::string& text = *read;
    // pid (comm) state ppid ...; comm may hold spaces, so read after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    // After the ')' come the state letter and then the ppid. For example, ") S 1234 ..." yields
    // state 'S' and ppid 1234.
    rest >> state >> ppid;
    all.emplace_back(static_cast<pid_t>(std::stol(name)), ppid);
  }
  return all;
}

std::vector<pid_t> child_pids() {
  std::vector<pid_t> pids;
  const pid_t self = ::getpid();
  for (const auto& [pid, ppid] : processes_and_parents()) {
    if (ppid == self) pids.push_back(pid);
  }
  // Sorted because new_child passes this to set_difference, which needs both ranges sorted.
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::vector<pid_t> process_tree(pid_t root) {
  const auto all = processes_and_parents();
  std::vector<pid_t> tree = {root};
  // tree grows while it is walked, so index i reaches each pid added in turn and deeper levels are
  // collected. Example: root 10 has child 11, which has child 12. The tree goes from [10] to
  // [10,11] to [10,11,12].
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, ppid] : all) {
      if (ppid == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

bool wait_ended(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  // One deadline is shared across all the pids, not one per pid.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const pid_t pid : pids) {
    for (;;) {
      const auto state = process_state(pid);
      // A zombie counts as ended because it only waits to be reaped by its parent. A process with
      // no readable stat counts as ended too.
      if (!state || *state == 'Z') break;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return true;
}

std::optional<char> process_state(pid_t pid) {
  const auto read = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return std::nullopt;
  const std::string& text = *read;
  const auto close = text.rfind(')');
  // close + 2 skips the ')' and the space to reach the state letter. A line too short to hold it
  // yields none.
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

bool wait_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The loop runs while stat can still be read, and that includes the zombie state. So only a
  // reaped process ends the wait.
  while (process_state(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::optional<std::string> environment_value(pid_t pid, const std::string& name) {
  const auto read = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
  if (!read) return std::nullopt;
  std::istringstream file(*read);
  std::string entry;
  // environ holds NUL-separated NAME=value entries. The '=' in the prefix keeps "PATH" from
  // matching "PATHEXT=...", and the first match wins.
  const std::string prefix = name + "=";
  while (std::getline(file, entry, '\0')) {
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  }
  return std::nullopt;
}

pid_t new_child(const std::vector<pid_t>& before) {
  std::vector<pid_t> added;
  const auto now = child_pids();
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
  // Exactly one new child is expected; none or several fail the test. With several, the lowest pid
  // is returned because the difference comes out sorted. With none, the result is -1.
  EXPECT_EQ(added.size(), 1u);
  return added.empty() ? -1 : added.front();
}

}  // namespace velloran::testing
