/*
 * Builds and reads the JSON-RPC 2.0 lines exchanged with an MCP server. Outgoing requests,
 * notifications and replies are written as compact JSON followed by a newline. Each line of server
 * output goes through read_mcp_line with the id of the waiting request and is sorted into that
 * request's answer, a request of the server's own, or something skipped. Server requests are
 * answered through mcp_server_request_reply, and the matching answer goes to mcp_answer_result.
 */
#include "mcp/mcp_wire.hpp"

#include <fmt/format.h>

namespace velloran {

std::string mcp_request_line(std::uint64_t id, std::string_view method, const Json& params) {
  // Json keeps members sorted, which here is also the order id, jsonrpc,
  // method, params.
  Json request = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  std::string line = write_json(request);
  // The newline ends the message, so the server can read each request as exactly one line.
  line += '\n';
  return line;
}

std::string mcp_notification_line(std::string_view method) {
  std::string line = write_json(Json{{"jsonrpc", "2.0"}, {"method", method}});
  line += '\n';
  return line;
}

Json mcp_initialize_params() {
  return Json{{"capabilities", Json::object()},
              {"clientInfo", {{"name", kMcpClientName}, {"version", kMcpClientVersion}}},
              {"protocolVersion", kMcpProtocolVersion}};
}

Json mcp_tools_call_params(std::string_view name, Json arguments) {
  return Json{{"arguments", std::move(arguments)}, {"name", name}};
}

McpIncoming read_mcp_line(std::string_view line, std::uint64_t id) {
  // Cheap refusal of the common log line before a full parse.
  const auto first = line.find_first_not_of(" \t\r\n");
  // Leading white space is allowed, so "  {...}" is still parsed, while a line such as "INFO
  // started" is refused without parsing.
  if (first == std::string_view::npos || line[first] != '{') return {};
  auto parsed = parse_json(line);
  if (!parsed || !parsed->value.is_object()) return {};
  const Json& message = parsed->value;
  const auto member = message.find("id");
  if (member == message.end()) return {};  // a notification, or no message at all
  // This check comes before the id comparison, so a server request's id, whether a string or any
  // number, is never mistaken for our answer.
  if (message.contains("method")) return {McpIncoming::Kind::server_request, std::move(parsed->value)};
  // The reader keeps non-negative integers as unsigned; negative ones,
  // fractions and exponents come out as other kinds.
  if (!member->is_number_unsigned() || member->get<std::uint64_t>() != id) return {};
  // Reached only with an unsigned id equal to ours: waiting on 7, "id":7 matches, while "id":"7"
  // or "id":7.5 is skipped.
  return {McpIncoming::Kind::answer, std::move(parsed->value)};
}

std::optional<Json> match_mcp_answer(std::string_view line, std::uint64_t id) {
  McpIncoming incoming = read_mcp_line(line, id);
  if (incoming.kind != McpIncoming::Kind::answer) return std::nullopt;
  return std::move(incoming.message);
}

std::string mcp_server_request_reply(const Json& request) {
  // The id is copied as it stands, string or number; read_mcp_line only reports server requests
  // that have one.
  Json reply = {{"id", request.at("id")}, {"jsonrpc", "2.0"}};
  const auto method = request.find("method");
  if (method != request.end() && *method == "ping") {
    reply["result"] = Json::object();
  } else {
    reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
  }
  std::string line = write_json(reply);
  line += '\n';
  return line;
}

std::string mcp_failed_message(std::string_view method, std::string_view error) {
  return fmt::format("MCP {} failed: {}", method, error);
}

std::expected<Json, std::string> mcp_answer_result(std::string_view method, const Json& answer) {
  if (const auto error = answer.find("error"); error != answer.end()) {
    // The message text is copied before return; {"error":{"message":"boom"}} for "tools/call"
    // gives "MCP tools/call failed: boom".
    std::string_view text = "unknown error";
    if (error->is_object()) {
      if (const auto message = error->find("message"); message != error->end() && message->is_string()) {
        text = message->get_ref<const std::string&>();
      }
    }
    return std::unexpected(mcp_failed_message(method, text));
  }
  if (const auto result = answer.find("result"); result != answer.end()) return *result;
  // An answer with neither member counts as success with a null result.
  return Json(nullptr);
}

}  // namespace velloran
