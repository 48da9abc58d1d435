// The JSON-RPC 2.0 lines spoken with an MCP server over its standard streams:
// one compact JSON object per line, members sorted by key.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace velloran {

inline constexpr std::string_view kMcpProtocolVersion = "2025-03-26";
inline constexpr std::string_view kMcpClientName = "corvek-velloran";
inline constexpr std::string_view kMcpClientVersion = "0.1.0";

// A request line, newline included: {"id","jsonrpc","method","params"}.
std::string mcp_request_line(std::uint64_t id, std::string_view method, const Json& params);
// A notification line, newline included: {"jsonrpc","method"}, no id or params.
std::string mcp_notification_line(std::string_view method);

// The params of "initialize", "tools/list" and "tools/call".
Json mcp_initialize_params();
Json mcp_tools_call_params(std::string_view name, Json arguments);

// One line of the server's output, as the request with `id` that waits for
// its answer sees it:
// - the answer: an object without `method` whose `id` is the non-negative
//   integer `id` (written without fraction or exponent);
// - a request of the server's own: an object with `method` and `id`, which
//   is never the answer, whatever its id (servers number their requests on
//   their own, from 0);
// - anything else (unparsable text, log lines, notifications, other or
//   string ids), which is skipped.
struct McpIncoming {
  enum class Kind { other, answer, server_request };
  Kind kind = Kind::other;
  Json message;  // the parsed object, for an answer or a server request
};
McpIncoming read_mcp_line(std::string_view line, std::uint64_t id);

// The line as the answer to request `id`, if it is that (above).
std::optional<Json> match_mcp_answer(std::string_view line, std::uint64_t id);

// Our reply to a request of the server's, newline included, with the
// request's own id: "ping" gets an empty result, any other method the error
// -32601 "Method not found".
std::string mcp_server_request_reply(const Json& request);

// What the answer means: a failure when it has an `error` member at all
// (whatever its value), else a copy of `result`, or null without one.
std::expected<Json, std::string> mcp_answer_result(std::string_view method, const Json& answer);

std::string mcp_failed_message(std::string_view method, std::string_view error);

}  // namespace velloran
