// An MCP server's standard output: the bytes go through a pipe into the
// reader thread's pump and the line channel, and each line is matched as an
// answer or a request of the server's, which gets a reply of one line. The lines received are exactly the input's lines
// (one "\r" before each "\n" removed, a last line without "\n" kept), up to the first that is not valid UTF-8 or longer
// than the limit; failure messages are valid UTF-8.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "mcp/line_channel.hpp"
#include "mcp/mcp_wire.hpp"
#include "mcp/stdout_pump.hpp"

namespace {

using namespace velloran;

// The lines the pump must deliver, worked out apart from it.
std::vector<std::string> expected_lines(std::string_view bytes, std::size_t max_line) {
  std::vector<std::string> lines;
  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    std::string_view line = bytes.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > max_line || !is_valid_utf8(line)) break;
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    bytes.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two bytes of line limit and one of the awaited id, then the output.
  if (size < 3) return 0;
  const std::size_t max_line = 1 + ((std::size_t{data[0]} << 8 | data[1]) & 0xFFF);
  const std::uint64_t id = data[2] & 3;
  const std::string output(reinterpret_cast<const char*>(data) + 3, size - 3);
  // The whole output must fit in the pipe, as the pump runs in this thread.
  if (output.size() > 60000) return 0;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  ::fcntl(fds[1], F_SETPIPE_SZ, 65536);
  std::string_view rest = output;
  while (!rest.empty()) {
    const ssize_t n = ::write(fds[1], rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fds[1]);
  VELLORAN_FUZZ_CHECK(rest.empty(), "output did not fit in the pipe");

  auto [sender, receiver] = make_line_channel();
  pump_mcp_stdout(fds[0], std::move(sender), max_line);

  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto r = receiver.receive_until(deadline);
    if (r.status != LineReceiver::Status::line) {
      VELLORAN_FUZZ_CHECK(r.status == LineReceiver::Status::closed, "channel not closed after the pump ended");
      break;
    }
    got.push_back(std::move(r.line));
  }
  VELLORAN_FUZZ_CHECK(got == expected_lines(output, max_line), "lines differ from the output's lines");

  for (const std::string& line : got) {
    const McpIncoming incoming = read_mcp_line(line, id);
    if (incoming.kind == McpIncoming::Kind::server_request) {
      // The reply is one line of JSON that carries the request's id.
      const std::string reply = mcp_server_request_reply(incoming.message);
      VELLORAN_FUZZ_CHECK(reply.ends_with('\n') && reply.find('\n') == reply.size() - 1, "reply is not one line");
      const auto parsed = parse_json(std::string_view(reply).substr(0, reply.size() - 1));
      VELLORAN_FUZZ_CHECK(parsed && parsed->value.at("id") == incoming.message.at("id"), "reply lost the id");
      continue;
    }
    if (incoming.kind != McpIncoming::Kind::answer) continue;
    const Json& answer = incoming.message;
    VELLORAN_FUZZ_CHECK(answer.is_object() && answer.at("id") == id && !answer.contains("method"),
                        "matched a line that is not the answer");
    const auto result = mcp_answer_result("tools/call", answer);
    if (!result) fuzz::check_utf8(result.error(), "failure message is not valid UTF-8");
  }
  return 0;
}
