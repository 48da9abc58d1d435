/*
 * Tests the MCP line helpers. It covers how requests and notifications are written, how an
 * incoming line is matched against the awaited id, how the server's own requests are classified
 * and answered, and how an answer becomes a result or an error message. Each test runs a table of
 * cases through one helper and prints the line on failure, so the failing case is named.
 */
#include "mcp/mcp_wire.hpp"

#include <gtest/gtest.h>

namespace velloran {
namespace {

TEST(McpWire, RequestAndNotificationLinesAreCompactSortedAndEndInNewline) {
  // The expected lines show compact JSON with keys in sorted order, ending in exactly one newline.
  EXPECT_EQ(mcp_request_line(1, "initialize", mcp_initialize_params()),
            R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"corvek-velloran","version":"0.1.0"},"protocolVersion":"2025-03-26"}})"
            "\n");
  EXPECT_EQ(mcp_request_line(2, "tools/list", Json::object()),
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"tools/list\",\"params\":{}}\n");
  EXPECT_EQ(mcp_request_line(3, "tools/call", mcp_tools_call_params("echo", Json{{"z", 1}, {"a", "é"}})),
            "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"arguments\":{\"a\":\"é\",\"z\":1},"
            "\"name\":\"echo\"}}\n");
  EXPECT_EQ(mcp_notification_line("notifications/initialized"),
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
}

TEST(McpWire, OnlyAnObjectWithTheAwaitedIntegerIdIsTheAnswer) {
  struct Case {
    const char* line;
    bool answer;
  };
  // Only an object whose id is the integer 7 and that has no method member is the answer;
  // whitespace around the object is allowed. A string, fractional or exponent id fails, and so do
  // a negative, null or missing id, an array, trailing text, a cut-off object or a non-JSON log
  // line.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", true},
      {R"(  {"id":7}  )", true},
      {R"({"id":7,"method":"sampling/createMessage"})", false},  // a request of its own, whatever its id
      {R"({"id":7,"method":null,"result":{}})", false},
      {R"({"id":8,"result":{}})", false},
      {R"({"id":"7","result":{}})", false},
      {R"({"id":7.0,"result":{}})", false},
      {R"({"id":7e0,"result":{}})", false},
      {R"({"id":-7,"result":{}})", false},
      {R"({"id":null})", false},
      {R"({"result":{}})", false},
      {R"([{"id":7}])", false},
      {R"({"id":7} trailing)", false},
      {R"({"id":7)", false},
      {"Server starting on stdio", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_mcp_answer(c.line, 7).has_value(), c.answer) << c.line;
  }
  // The largest 64-bit unsigned value must match as an id too.
  EXPECT_TRUE(match_mcp_answer(R"({"id":18446744073709551615})", 18446744073709551615u).has_value());
}

TEST(McpWire, TheServersOwnRequestsAreToldApartAndRepliedToWithTheirOwnId) {
  struct Case {
    const char* line;
    McpIncoming::Kind kind;
    const char* reply;  // for a request of the server's
  };
  using Kind = McpIncoming::Kind;
  // A line with both an id and a method is the server's own request, whatever the id's type. Ping
  // gets an empty result, and any other method, even a non-string one, gets error -32601. Either
  // way the id is echoed as given, including a string or null. A notification is "other", and so
  // is an answer with an id other than the awaited 7.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", Kind::server_request, R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"a-1","method":"ping","params":{}})", Kind::server_request,
       R"({"id":"a-1","jsonrpc":"2.0","result":{}})"},
      {R"({"id":0,"method":"roots/list"})", Kind::server_request,
       R"({"error":{"code":-32601,"message":"Method not found"},"id":0,"jsonrpc":"2.0"})"},
      {R"({"id":null,"method":5})", Kind::server_request,
       R"({"error":{"code":-32601,"message":"Method not found"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})", Kind::other, ""},
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", Kind::answer, ""},
      {R"({"jsonrpc":"2.0","id":8,"result":{}})", Kind::other, ""},
  };
  for (const auto& c : cases) {
    // 7 is the awaited id, which is what sets the id-7 answer apart from the id-8 line.
    const McpIncoming incoming = read_mcp_line(c.line, 7);
    EXPECT_EQ(incoming.kind, c.kind) << c.line;
    if (c.kind == Kind::server_request) {
      EXPECT_EQ(mcp_server_request_reply(incoming.message), std::string(c.reply) + "\n");
    }
  }
}

TEST(McpWire, AnAnswerWithAnErrorMemberFailsWhateverItsValue) {
  struct Case {
    const char* answer;
    const char* outcome;  // result as JSON, or the message
    bool ok;
  };
  // An error member fails the answer even when it is null or sits beside a result. A missing or
  // null result is success with null. Only a string message is shown; anything else reads "unknown
  // error".
  const Case cases[] = {
      {R"({"id":1,"result":{"b":1,"a":[2]}})", R"({"a":[2],"b":1})", true},
      {R"({"id":1})", "null", true},
      {R"({"id":1,"result":null})", "null", true},
      {R"({"id":1,"error":{"code":-32601,"message":"Method not found"}})", "MCP tools/call failed: Method not found",
       false},
      {R"({"id":1,"error":null,"result":{"ok":true}})", "MCP tools/call failed: unknown error", false},
      {R"({"id":1,"error":{"message":5}})", "MCP tools/call failed: unknown error", false},
      {R"({"id":1,"error":"boom"})", "MCP tools/call failed: unknown error", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.answer);
    ASSERT_TRUE(parsed);
    // The method name becomes part of the failure message, as in "MCP tools/call failed: ...".
    auto r = mcp_answer_result("tools/call", parsed->value);
    ASSERT_EQ(r.has_value(), c.ok) << c.answer;
    EXPECT_EQ(c.ok ? write_json(*r) : r.error(), c.outcome) << c.answer;
  }
}

}  // namespace
}  // namespace velloran
