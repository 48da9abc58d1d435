// The headless driver end to end: JSON lines in, replies and errors out.
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "support/driver_process.hpp"
#include "support/run_child.hpp"
#include "support/temp_dir.hpp"

namespace velloran {
namespace {

using testing::DriverProcess;

// Each line gets its one answer, under its id (replies of calls that share
// nothing may come in any order), and the driver goes on after bad lines.
TEST(Driver, AnswersEachLineUnderItsIdAndGoesOnAfterBadOnes) {
  testing::TempDir dir;
  testing::write_file(dir / "flow.json", "{\"v\":1}");
  DriverProcess driver;
  const std::string path = write_json(Json((dir / "flow.json").string()));
  for (const std::string& line : {
           std::string(R"({"id":1,"command":"read_workflow_file","args":{"path":)") + path + "}}",
           std::string("this is not json"),
           std::string(R"({"id":{"nested":[1]},"command":"read_workflow_file"})"),
           std::string(R"([1,2])"),
           std::string(R"({"id":"no-command"})"),
           std::string(R"({"id":"unknown","command":"no_such_command","args":{}})"),
           std::string(R"({"id":2,"command":"read_workflow_file","bytes":"AQI="})"),
           std::string(R"({"id":3,"command":"os_version"})"),
       }) {
    driver.send_line(line);
  }
  std::vector<std::string> replies;
  for (int i = 0; i < 8; ++i) {
    auto line = driver.next();
    ASSERT_TRUE(line.has_value());
    replies.push_back(write_json(*line));
  }
  // Each expected answer once, whatever the order.
  auto answered = [&](const std::string& reply) { return std::ranges::count(replies, reply) == 1; };
  auto answered_starting = [&](std::string_view head) {
    return std::ranges::count_if(replies, [&](const std::string& r) { return r.starts_with(head); }) == 1;
  };
  EXPECT_TRUE(answered(R"({"id":1,"ok":"{\"v\":1}"})"));
  EXPECT_TRUE(answered_starting(R"({"error":"Malformed request line: parse error)"));
  EXPECT_TRUE(answered(R"({"error":"invalid args `path` for command `read_workflow_file`: command read_workflow_file )"
                       R"(missing required key path","id":{"nested":[1]}})"));
  EXPECT_TRUE(answered(R"({"error":"Malformed request line: expected a JSON object","id":null})"));
  EXPECT_TRUE(answered(R"({"error":"Malformed request line: \"command\" must be a string","id":"no-command"})"));
  EXPECT_TRUE(answered(R"({"error":"Command no_such_command not found","id":"unknown"})"));
  EXPECT_TRUE(answered(R"({"error":"invalid args `path` for command `read_workflow_file`: command read_workflow_file )"
                       R"(expected a value for key path but the IPC call used a bytes payload","id":2})"));
  EXPECT_TRUE(answered_starting(R"({"id":3,"ok":")"));
  EXPECT_EQ(driver.wait(), 0);
}

// A line that is not JSON as a whole is answered under its id whenever the
// id itself reads, wherever it stands; null only when it does not.
TEST(Driver, AnUnreadableLineKeepsTheIdItNames) {
  DriverProcess driver;
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":7,"command":"os_version","args":{"a":1e999}})", "7"},
      {R"({"command":"os_version","args":{"a":[1e999,"]}"]},"id":{"n":"late"}})", R"({"n":"late"})"},
      {R"( {"id" : "cut", "command":"os_version","args":{"a":)", R"("cut")"},
      {R"({"id":"x\"y","command":})", R"("x\"y")"},
      {R"({"id":1e999,"command":"os_version"})", "null"},
      {R"({"command":"os_version","args":{"a":1e999}})", "null"},
      {R"(["id",1e999])", "null"},
  };
  for (const auto& [line, id] : cases) driver.send_line(line);
  // Malformed lines are answered at once, in their order.
  for (const auto& [line, id] : cases) {
    auto reply = driver.next();
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE((*reply)["error"].get<std::string>().starts_with("Malformed request line: ")) << *reply;
    EXPECT_EQ(write_json((*reply)["id"]), id) << line;
  }
  EXPECT_EQ(driver.wait(), 0);
}

TEST(Driver, SetsTheApplicationFoldersFromItsOptions) {
  testing::TempDir dir;
  testing::write_file(dir / "res/deploy/engine/e.js", "e");
  testing::write_file(dir / "res/deploy/cloud/c.js", "c");
  DriverProcess driver({"--resources", (dir / "res").string(), "--data=" + (dir / "data").string(), "--endpoint",
                        "decisions=http://127.0.0.1:1"});
  const Json reply = driver.call("prepare_deploy_workspace", {{"target", "cloud"}});
  ASSERT_TRUE(reply.contains("ok")) << reply;
  EXPECT_EQ(reply["ok"]["path"], (dir / "data/deploy/cloud").string());
  EXPECT_EQ(testing::read_file(dir / "data/deploy/cloud/c.js"), "c");
  EXPECT_EQ(driver.wait(), 0);
}

constexpr std::string_view kNames =
    "anthropic, openai, openrouter, gemini, bedrock, bedrock-control, ollama, ollama-download, ollama-checksums or "
    "decisions";

// A bad option ends the driver with status 2 and, before the usage, one
// sentence that names the option and its value and says what is wrong. A
// misspelt endpoint name is refused, so that no compiled-in address (a
// provider's, with a stored key) stays in place of the local one meant.
TEST(Driver, NamesTheOptionThatIsWrong) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--endpoint", "opnai=http://127.0.0.1:9"},
       "--endpoint opnai=http://127.0.0.1:9: no remote address is named \"opnai\"; the names are " +
           std::string(kNames) + "."},
      {{"--store=memory", "--endpoint=olama=http://127.0.0.1:9"},
       "--endpoint=olama=http://127.0.0.1:9: no remote address is named \"olama\"; the names are " +
           std::string(kNames) + "."},
      {{"--endpoint", "openai"}, "--endpoint openai: expected NAME=URL."},
      {{"--endpoint", "openai="}, "--endpoint openai=: expected NAME=URL."},
      {{"--store-timeout-ms", "0"},
       "--store-timeout-ms 0: expected a whole number of milliseconds from 1 to 4294967295."},
      {{"--store-timeout-ms=10s"},
       "--store-timeout-ms=10s: expected a whole number of milliseconds from 1 to 4294967295."},
      {{"--store=keyring"}, "--store=keyring: expected secret-service or memory."},
      {{"--data"}, "--data needs a value: a folder."},
      {{"--resources="}, "--resources=: expected a folder."},
      {{"--frobnicate"}, "--frobnicate is not an option."},
      {{"data"}, "data is not an option."},
  };
  for (const auto& [options, sentence] : cases) {
    std::vector<std::string> argv{testing::driver_path()};
    argv.insert(argv.end(), options.begin(), options.end());
    const testing::ChildResult r = testing::run_child(argv);
    EXPECT_EQ(r.status, 2) << sentence;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "corvek-invoke: " + sentence);
    EXPECT_NE(r.err.find("\nusage: corvek-invoke "), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(Driver, TakesEveryEndpointNameAndTheSecretServiceStore) {
  std::vector<std::string> argv{testing::driver_path(), "--store=secret-service", "--store-timeout-ms", "500"};
  for (const char* name : {"anthropic", "openai", "openrouter", "gemini", "bedrock", "bedrock-control", "ollama",
                           "ollama-download", "ollama-checksums", "decisions"}) {
    argv.push_back("--endpoint=" + std::string(name) + "=http://127.0.0.1:9");
  }
  const testing::ChildResult r = testing::run_child(argv, {}, "{\"id\":1,\"command\":\"os_version\"}\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(R"({"id":1,"ok":)")) << r.out;
}

}  // namespace
}  // namespace velloran
