// The headless driver end to end: JSON lines in, replies and errors out.
#include <gtest/gtest.h>

#include "support/driver_process.hpp"
#include "support/temp_dir.hpp"

namespace velloran {
namespace {

using testing::DriverProcess;

TEST(Driver, AnswersEachLineInOrderAndGoesOnAfterBadOnes) {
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
           std::string(R"({"id":null,"command":"no_such_command","args":{}})"),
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
  EXPECT_EQ(replies[0], R"({"id":1,"ok":"{\"v\":1}"})");
  EXPECT_TRUE(replies[1].starts_with(R"({"error":"Malformed request line: )")) << replies[1];
  EXPECT_EQ(replies[2],
            R"({"error":"invalid args `path` for command `read_workflow_file`: command read_workflow_file missing )"
            R"(required key path","id":{"nested":[1]}})");
  EXPECT_EQ(replies[3], R"({"error":"Malformed request line: expected a JSON object","id":null})");
  EXPECT_EQ(replies[4], R"({"error":"Malformed request line: \"command\" must be a string","id":"no-command"})");
  EXPECT_EQ(replies[5], R"({"error":"Command no_such_command not found","id":null})");
  EXPECT_EQ(replies[6],
            R"({"error":"invalid args `path` for command `read_workflow_file`: command read_workflow_file expected a )"
            R"(value for key path but the IPC call used a bytes payload","id":2})");
  EXPECT_TRUE(replies[7].starts_with(R"({"id":3,"ok":")")) << replies[7];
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

TEST(Driver, RefusesUnknownOptions) {
  DriverProcess driver({"--frobnicate"});
  EXPECT_EQ(driver.wait(), 2);
}

}  // namespace
}  // namespace velloran
