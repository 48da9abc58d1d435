// A caller's value that a message quotes is cut to a bound, whatever the
// command: a name, a path or a URL of megabytes makes a message of a few
// hundred characters, never one of megabytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/invoke.hpp"
#include "util/quoted_value.hpp"
#include "vault/memory_store.hpp"
#include "vault/secret_store.hpp"

namespace velloran {
namespace {

TEST(QuotedValue, CutsLongValuesBetweenCharacters) {
  EXPECT_EQ(quoted_value("short"), "short");
  const std::string exact(kQuotedValueChars, 'a');
  EXPECT_EQ(quoted_value(exact), exact);
  EXPECT_EQ(quoted_value(exact + "b"), exact + "\u2026");
  // Characters, not bytes: 300 of "é" keep their first 256, each whole.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\u00e9";
  EXPECT_EQ(quoted_value(accents), accents.substr(0, 2 * kQuotedValueChars) + "\u2026");
  // Bytes that are not UTF-8 at all are bounded too.
  EXPECT_LE(quoted_value(std::string(1 << 20, '\x80')).size(), 4 * kQuotedValueChars + 3);
}

// A megabyte of "x" where each command quotes it.
TEST(QuotedValue, EveryMessageThatQuotesACallersValueCutsIt) {
  set_entry_store(std::make_shared<MemoryEntryStore>());
  const std::string huge(1 << 20, 'x');
  const std::string json = write_json(Json(huge));
  struct Case {
    std::string command;
    std::string args;
  };
  const Case cases[] = {
      {huge, "{}"},
      {"read_workflow_file", R"({"path":"/nonexistent/)" + huge + R"("})"},
      {"write_workflow_file", R"({"path":"/proc/)" + huge + R"(/f","content":""})"},
      {"set_provider_key", R"({"provider":)" + json + R"(,"key":"k"})"},
      {"web_fetch", R"({"url":)" + json + "}"},
      {"web_fetch", R"({"url":"u","maxBytes":)" + json + "}"},
      {"http_request", R"({"url":)" + json + R"(,"method":"GET","headers":{}})"},
      {"http_request", R"({"url":"http://127.0.0.1:1/","method":"x)" + huge + R"( y","headers":{}})"},
      {"run_streamed_command", R"({"requestId":"r","cwd":"/","program":)" + json + R"(,"args":[]})"},
      {"run_streamed_command", R"({"requestId":"r","cwd":"/nonexistent/)" + huge + R"(","program":"npm","args":[]})"},
      {"mcp_connect", R"({"serverId":"s","command":"/nonexistent/)" + huge + R"(","args":[],"envKeys":[]})"},
      {"prepare_deploy_workspace", R"({"target":)" + json + "}"},
      {"sql_query", R"({"secretKeys":[],"request":{"driver":)" + json + R"(,"statement":"SELECT 1"}})"},
      {"sql_query", R"({"secretKeys":[],"request":{"driver":"postgres","statement":"SELECT 1",)"
                    R"("config":{"host":"h","port":)" +
                        json + "}}}"},
      {"sql_query", R"({"secretKeys":["password"],"connectionId":)" + json +
                        R"(,"request":{"driver":"sqlite","statement":"SELECT 1"}})"},
      {"data_request", R"({"secretKeys":[],"request":{"url":"u","method":"GET","headers":{)" + json + ":1}}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.substr(0, 40) + " " + c.args.substr(0, 80));
    const testing::Result r = testing::invoke(c.command, c.args);
    ASSERT_FALSE(r.ok);
    const std::string message = r.value.is_string() ? r.value.get<std::string>()
                                                    : r.value["message"].get<std::string>();
    EXPECT_LT(message.size(), 1000u) << message.substr(0, 200);
    EXPECT_NE(message.find("xxx\u2026"), std::string::npos) << message.substr(0, 200);
  }
}

}  // namespace
}  // namespace velloran
