// data_request and decision_evaluate through the headless driver, as the page
// calls them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "support/driver_process.hpp"
#include "support/test_server.hpp"

namespace velloran {
namespace {

using testing::DriverProcess;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestServer;

// A connection id no other test run uses, so that entries in a shared
// keyring never meet.
std::string unique_connection_id() {
  std::random_device rd;
  // Combines the process id with one value from random_device, which makes a clash between
  // concurrent runs unlikely.
  return "conn-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
}

Json ok_reply(const Json& line) {
  // Records a non-fatal failure when "ok" is absent and then returns a null Json, so the test
  // continues to its next check.
  EXPECT_TRUE(line.contains("ok")) << line.dump();
  return line.value("ok", Json());
}

Json error_reply(const Json& line) {
  // Same as ok_reply, but for the "error" member.
  EXPECT_TRUE(line.contains("error")) << line.dump();
  return line.value("error", Json());
}

TEST(DataRequestEndToEnd, StoredSecretInTheRealSecretService) {
  // Stops the test unless a session bus address is set in the environment.
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
      << "needs the Secret Service that tools/dev/with-services.sh starts";
  TestServer server([](const RecordedRequest& r) {
    return Reply::text(200, "you sent " + r.header("Authorization").value_or("nothing"));
  });
  DriverProcess driver;
  const std::string id = unique_connection_id();
  const std::string key = "conn:" + id + ":token";
  const std::string token = "fake-keyring-token-42";
  // set_secret answers success with a null "ok" value. The key follows the "conn:<id>:<name>" form
  // the command reads.
  ASSERT_EQ(ok_reply(driver.call("set_secret", {{"key", key}, {"value", token}})), nullptr);

  // The arguments use camelCase field names and lower-case mode names, and the lower-case method
  // "get" is accepted.
  const Json reply = ok_reply(driver.call("data_request",
                                          {{"connectionId", id},
                                           {"secretKeys", {"token"}},
                                           {"auth", {{"mode", "bearer"}, {"secretKey", "token"}}},
                                           {"request", {{"url", server.url("/data")}, {"method", "get"}}}}));
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer " + token);
  EXPECT_EQ(reply["status"], 200);
  // The body hides the stored token, but byteCount counts the bytes as sent, real token included:
  // 16 + 21 = 37.
  EXPECT_EQ(reply["body"], "you sent Bearer [redacted]");
  EXPECT_EQ(reply["truncated"], false);
  EXPECT_EQ(reply["byteCount"], std::string("you sent Bearer ").size() + token.size());

  // A blank value removes the entry again.
  ASSERT_EQ(ok_reply(driver.call("set_secret", {{"key", key}, {"value", " "}})), nullptr);
  // Even without auth, the call fails once the secret is gone, because every key listed in
  // secretKeys must be present.
  EXPECT_EQ(error_reply(driver.call("data_request", {{"connectionId", id},
                                                     {"secretKeys", {"token"}},
                                                     {"request", {{"url", server.url()}, {"method", "GET"}}}})),
            Json({{"kind", "config"}, {"message", "Connection \"" + id + "\" is missing the secret \"token\"."}}));
}

TEST(DataRequestEndToEnd, RecordsThatDoNotDecodeAreArgumentErrors) {
  DriverProcess driver({"--store=memory"});
  const Json request = {{"url", "http://127.0.0.1:9/"}, {"method", "GET"}};
  // Each message names the failing top-level argument, then the dotted path of the field inside
  // it.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"secretKeys", Json::array()}, {"auth", {{"mode", "digest"}}}, {"request", request}},
       "invalid args `auth` for command `data_request`: `auth.mode`: unknown variant `digest`, expected one of "
       "`none`, `bearer`, `basic`, `header`, `query`, `oauth2-client-credentials`, `oauth2-refresh`, `aws-sigv4`"},
      {{{"secretKeys", Json::array()}, {"auth", {{"mode", "basic"}, {"userSecretKey", "u"}}}, {"request", request}},
       "invalid args `auth` for command `data_request`: missing field `auth.passwordSecretKey`"},
      {{{"secretKeys", Json::array()}, {"auth", {{"mode", "bearer"}, {"secretKey", 5}}}, {"request", request}},
       "invalid args `auth` for command `data_request`: `auth.secretKey`: invalid type: integer `5`, expected a "
       "string"},
      {{{"secretKeys", Json::array()}, {"request", {{"method", "GET"}}}},
       "invalid args `request` for command `data_request`: missing field `request.url`"},
      {{{"request", request}},
       "invalid args `secretKeys` for command `data_request`: command data_request missing "
       "required key secretKeys"},
  };
  for (const auto& [args, message] : cases) {
    EXPECT_EQ(error_reply(driver.call("data_request", args)), message) << args.dump();
  }
  // A field given twice.
  driver.send_line(
      R"({"id":"twice","command":"data_request","args":{"secretKeys":[],)"
      R"("auth":{"mode":"bearer","secretKey":"a","secretKey":"b"},"request":{"url":"http://h/","method":"GET"}}})");
  const auto line = driver.next();
  ASSERT_TRUE(line);
  EXPECT_EQ(error_reply(*line), "invalid args `auth` for command `data_request`: duplicate field `auth.secretKey`");
}

TEST(DecisionEvaluateEndToEnd, StoredKeyAndEndpointOverride) {
  TestServer service([](const RecordedRequest& r) {
    return Reply::text(r.target == "/v1/kestrune" ? 200 : 404, R"({"ok":true})", "application/json");
  });
  // Points the "decisions" endpoint at the local service.
  DriverProcess driver({"--store=memory", "--endpoint", "decisions=" + service.url("")});
  const Json body = {{"body", R"({"model":"m","state":{},"questions":[]})"}};
  // Without a stored provider key, the call fails with a config error.
  EXPECT_EQ(error_reply(driver.call("decision_evaluate", body))["kind"], "config");

  ASSERT_EQ(ok_reply(driver.call("set_provider_key", {{"provider", "trellune"}, {"key", "fake-decision-key-7"}})),
            nullptr);
  const Json reply = ok_reply(driver.call("decision_evaluate", body));
  EXPECT_EQ(reply["status"], 200);
  // The JSON body comes back as a string. Status 200 shows the expected path was used, since any
  // other path gets 404.
  EXPECT_EQ(reply["body"], R"({"ok":true})");
  EXPECT_EQ(service.requests().at(0).header("Authorization"), "Bearer fake-decision-key-7");
}

}  // namespace
}  // namespace velloran
