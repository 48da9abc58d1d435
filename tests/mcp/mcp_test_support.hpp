// Shared pieces of the MCP tests: a memory vault, the scripted server, and a
// look at the test's own child processes through /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vault/memory_store.hpp"

namespace velloran::testing {

// Installs a fresh memory vault and ignores SIGPIPE, as both executables do.
// Restores the real MCP waits afterwards.
class McpTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The scripted server (run by its path) and the arguments for `mode`.
  static std::string scripted_server();
  static std::vector<std::string> scripted(const std::string& mode) { return {mode}; }

  std::shared_ptr<MemoryEntryStore> vault_;
};

// Children of this process that are alive or not yet reaped.
std::vector<pid_t> child_pids();
// The process state letter ('R', 'S', 'Z', ...); none once it is gone.
std::optional<char> process_state(pid_t pid);
// Waits until the process is gone (reaped); false after `limit`.
bool wait_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));
// One variable of the process's environment as it was started.
std::optional<std::string> environment_value(pid_t pid, const std::string& name);

// The only child started since `before` was taken.
pid_t new_child(const std::vector<pid_t>& before);

// The process and every process below it (its children, theirs, ...) now.
std::vector<pid_t> process_tree(pid_t root);
// Whether every one of them has ended (gone, or a zombie that waits for its
// parent) within `limit`.
bool wait_ended(const std::vector<pid_t>& pids, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace velloran::testing
