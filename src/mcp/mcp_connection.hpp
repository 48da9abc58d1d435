// One running MCP server and the request/answer exchange with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/line_channel.hpp"
#include "process/child_process.hpp"
#include "util/json.hpp"
#include "util/unique_fd.hpp"

namespace velloran {

// An awaited answer may take this long after the last line the server wrote.
inline constexpr std::chrono::milliseconds kMcpLineWait = std::chrono::seconds(60);
// And one request, however chatty the server, at most this long: the MCP
// commands run one at a time, so a server that keeps logging without ever
// answering must not hold every later MCP call for good. Three silent line
// waits leave a slow tool room to finish while its log goes on.
inline constexpr std::chrono::milliseconds kMcpRequestLimit = std::chrono::seconds(180);

// A server that is let go (its connect failed, or another took its id) may
// still finish on its own once its input closes. If it still runs after the
// exit grace its process group is sent SIGTERM, and SIGKILL once the
// terminate grace has passed too, so that a server that ignores the end of
// its input does not run on for good. A server that is disconnected gets its
// SIGTERM at once. Either way what is left of its group once it has exited
// is ended the same way.
inline constexpr std::chrono::milliseconds kMcpExitGrace = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kMcpTerminateGrace = std::chrono::seconds(3);

struct McpWaits {
  std::chrono::milliseconds per_line = kMcpLineWait;
  std::chrono::milliseconds per_request = kMcpRequestLimit;
  std::chrono::milliseconds exit_grace = kMcpExitGrace;
  std::chrono::milliseconds terminate_grace = kMcpTerminateGrace;
};
McpWaits mcp_waits();
// Test seam: shorter waits, so that tests need not sit out the real ones.
// Nothing else calls it; nullopt restores the real waits.
void set_mcp_waits_for_testing(std::optional<McpWaits> waits);

// Owned by McpRegistry once registered. The server leads a process group of
// its own, which ends with it: the process is reaped once it has exited and
// the rest of its group has been ended, registered or not. Dropping the
// connection closes the server's standard input and our end of its output
// channel and gives the process up with the exit grace above; the call that
// drops it does not wait for that.
struct McpConnection {
  McpConnection(ChildProcess child, UniqueFd input, LineReceiver output);
  ~McpConnection();
  McpConnection(const McpConnection&) = delete;
  McpConnection& operator=(const McpConnection&) = delete;

  ChildProcess process;
  UniqueFd stdin_pipe;  // non-blocking, so that a write can give up
  LineReceiver lines;
  std::uint64_t last_request_id = 0;
};

// Lets a started server go, as a dropped connection does.
void let_mcp_server_go(ChildProcess& child);
// Ends a server now (SIGTERM to its group, SIGKILL after the terminate
// grace) and waits until it has exited.
void end_mcp_server(ChildProcess& child);

std::string mcp_write_failed_message(std::string_view os_error);
std::string mcp_no_answer_message(std::string_view method);

// Sends one request with the next id and waits for the line that answers it.
// A request of the server's own that comes meanwhile is replied to at once
// (mcp_server_request_reply); every other line is skipped. Fails when no
// line comes for the per-line wait, when the whole request exceeds its
// limit, when the server's output has ended, when a line cannot be written
// (the request, or a reply), or when the answer carries `error`.
std::expected<Json, std::string> mcp_request(McpConnection& connection, std::string_view method, const Json& params);

// Sends one notification line.
std::expected<void, std::string> mcp_notify(McpConnection& connection, std::string_view method);

}  // namespace velloran
