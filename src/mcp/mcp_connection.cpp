/*
 * Runs the request/answer exchange with one MCP server over its non-blocking stdin and the line
 * channel fed from its stdout. A request writes its line, then takes lines until one answers its
 * id, replying to server requests along the way; each write and each wait is bounded by a per-line
 * wait and by the request's limit. The wait lengths live in atomics that each call reads afresh
 * through mcp_waits, so a test can shorten them between calls.
 */
#include "mcp/mcp_connection.hpp"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "mcp/mcp_wire.hpp"
#include "process/pipe_io.hpp"
#include "util/os_error.hpp"

namespace velloran {
namespace {

using Clock = std::chrono::steady_clock;

// Plain millisecond counts, atomic so set_mcp_waits_for_testing may store them while another
// thread reads.
std::atomic<std::int64_t> line_wait_ms{kMcpLineWait.count()};
std::atomic<std::int64_t> request_limit_ms{kMcpRequestLimit.count()};
std::atomic<std::int64_t> exit_grace_ms{kMcpExitGrace.count()};
std::atomic<std::int64_t> terminate_grace_ms{kMcpTerminateGrace.count()};

enum class WriteFailure { timed_out, os_error };
struct WriteError {
  WriteFailure kind;
  std::string text;
};

// Writes the whole line into the pipe. The server must take it in: a pipe
// that stays full for a line wait, or past the request's limit, gives up.
std::expected<void, WriteError> write_line(int fd, std::string_view data, Clock::time_point request_deadline,
                                           std::chrono::milliseconds stall) {
  // The stall wait restarts after each write that makes progress, so a slow but moving reader
  // meets only the request deadline.
  auto stall_deadline = Clock::now() + stall;
  while (!data.empty()) {
    auto n = write_some(fd, data);
    if (n) {
      data.remove_prefix(*n);
      stall_deadline = Clock::now() + stall;
      continue;
    }
    // EAGAIN means the non-blocking pipe is full; any other error ends the write.
    if (n.error() != EAGAIN) return std::unexpected(WriteError{WriteFailure::os_error, os_error_text(n.error())});
    const auto deadline = std::min(stall_deadline, request_deadline);
    // Rounded up so that 0.4 ms left still polls for 1 ms instead of spinning, while a passed
    // deadline rounds to 0 or below and gives up.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(WriteError{WriteFailure::timed_out, {}});
    pollfd p{fd, POLLOUT, 0};
    // At most 60 s per poll; an interrupted poll just loops, retries the write and works out what
    // is left again.
    if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000))) < 0 && errno != EINTR) {
      return std::unexpected(WriteError{WriteFailure::os_error, last_os_error_text()});
    }
  }
  return {};
}

std::expected<void, std::string> send_line(McpConnection& c, std::string_view method, std::string_view line,
                                           Clock::time_point request_deadline, const McpWaits& waits) {
  auto written = write_line(c.stdin_pipe.get(), line, request_deadline, waits.per_line);
  if (written) return {};
  // A pipe that stays full is reported as the server not answering the method.
  if (written.error().kind == WriteFailure::timed_out) return std::unexpected(mcp_no_answer_message(method));
  return std::unexpected(mcp_write_failed_message(written.error().text));
}

}  // namespace

McpWaits mcp_waits() {
  return McpWaits{std::chrono::milliseconds(line_wait_ms.load()), std::chrono::milliseconds(request_limit_ms.load()),
                  std::chrono::milliseconds(exit_grace_ms.load()),
                  std::chrono::milliseconds(terminate_grace_ms.load())};
}

void set_mcp_waits_for_testing(std::optional<McpWaits> waits) {
  const McpWaits w = waits.value_or(McpWaits{});
  line_wait_ms = w.per_line.count();
  request_limit_ms = w.per_request.count();
  exit_grace_ms = w.exit_grace.count();
  terminate_grace_ms = w.terminate_grace.count();
}

void let_mcp_server_go(ChildProcess& child) {
  const McpWaits waits = mcp_waits();
  child.give_up(waits.exit_grace, waits.terminate_grace);
}

void end_mcp_server(ChildProcess& child) { child.end(mcp_waits().terminate_grace); }

McpConnection::McpConnection(ChildProcess child, UniqueFd input, LineReceiver output)
    : process(std::move(child)), stdin_pipe(std::move(input)), lines(std::move(output)) {
  // Our end only: the server's end of the pipe is a description of its own.
  const int flags = ::fcntl(stdin_pipe.get(), F_GETFL);
  if (flags >= 0) ::fcntl(stdin_pipe.get(), F_SETFL, flags | O_NONBLOCK);
}

McpConnection::~McpConnection() {
  // Its input closed first: that is the server's sign to finish.
  stdin_pipe.reset();
  // Assigning an empty receiver closes ours, so the stdout thread's next send returns false.
  lines = LineReceiver(nullptr);
  let_mcp_server_go(process);
}

std::string mcp_write_failed_message(std::string_view os_error) {
  return fmt::format("Could not write to the MCP server: {}", os_error);
}

std::string mcp_no_answer_message(std::string_view method) {
  return fmt::format("MCP server did not answer '{}' in time.", method);
}

std::expected<Json, std::string> mcp_request(McpConnection& c, std::string_view method, const Json& params) {
  // Ids start at 1 and grow by one per request on this connection.
  const std::uint64_t id = ++c.last_request_id;
  const McpWaits waits = mcp_waits();
  const auto request_deadline = Clock::now() + waits.per_request;
  if (auto sent = send_line(c, method, mcp_request_line(id, method, params), request_deadline, waits); !sent) {
    return std::unexpected(sent.error());
  }
  for (;;) {
    // Each wait is the shorter of a line wait and what is left of the request: with 60 s and 180
    // s, a server logging every 50 s is still cut off at 180 s.
    auto received = c.lines.receive_until(std::min(Clock::now() + waits.per_line, request_deadline));
    // A time-out and a closed output both read as no answer.
    if (received.status != LineReceiver::Status::line) return std::unexpected(mcp_no_answer_message(method));
    const McpIncoming incoming = read_mcp_line(received.line, id);
    if (incoming.kind == McpIncoming::Kind::answer) return mcp_answer_result(method, incoming.message);
    if (incoming.kind == McpIncoming::Kind::server_request) {
      // Answered on the spot: a server may wait for it before it answers us.
      auto reply = send_line(c, method, mcp_server_request_reply(incoming.message), request_deadline, waits);
      if (!reply) return std::unexpected(reply.error());
    }
  }
}

std::expected<void, std::string> mcp_notify(McpConnection& c, std::string_view method) {
  const McpWaits waits = mcp_waits();
  return send_line(c, method, mcp_notification_line(method), Clock::now() + waits.per_request, waits);
}

}  // namespace velloran
