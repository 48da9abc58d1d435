// The model gateway end to end: the headless driver with the in-memory vault,
// its provider endpoints pointed at a local server.
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/unending_reply.hpp"
#include "support/driver_process.hpp"
#include "support/test_server.hpp"

namespace velloran {
namespace {

using ::testing::ElementsAre;
using velloran::testing::DriverProcess;
using velloran::testing::RecordedRequest;
using velloran::testing::Reply;
using velloran::testing::TestServer;
using namespace std::chrono_literals;

// The key stored through set_provider_key; the tests expect it in place of {{API_KEY}} in what the
// server receives.
constexpr std::string_view kDriverKey = "sk-fake-driver-key-77";

// Reads lines until the reply to `id`; the events on the way, in order.
std::vector<Json> events_until_reply(DriverProcess& driver, const Json& id, Json& reply) {
  std::vector<Json> events;
  // Lines with another id are skipped, and a 20-second silence throws, which fails the calling
  // test.
  for (;;) {
    auto line = driver.next(20s);
    if (!line) throw std::runtime_error("the driver went quiet");
    if (line->contains("event")) {
      events.push_back((*line)["payload"]);
    } else if ((*line)["id"] == id) {
      reply = *line;
      return events;
    }
  }
}

// A stream that sends one line and then nothing, until its client goes.
Reply one_line_then_silence(const RecordedRequest&) {
  Reply r = Reply::chunks({"data: first\n"});
  // Silent leaves the stream open with no end, so only a cancel or a time-out ends the request.
  r.end = Reply::End::silent;
  return r;
}

TEST(LlmDriver, StreamsWithTheStoredKeyThenReplies) {
  TestServer server([](const RecordedRequest&) {
    // The first chunk boundary falls inside a multi-byte character 20 ms before the rest; the
    // event shows the line whole, and the blank line makes no event.
    return Reply::chunks({"data: {\"t\":\"caf\xc3", "\xa9\"}\n\n", "data: [DONE]\n"}, 20ms);
  });
  DriverProcess driver({"--store=memory"});
  // A null "ok" is a success that returns no value.
  ASSERT_EQ(driver.call("set_provider_key", {{"provider", "anthropic"}, {"key", kDriverKey}})["ok"], nullptr);
  // send rather than call: the line events arrive before the reply.
  driver.send("s1", "llm_proxy_stream",
              {{"requestId", "req-1"},
               {"provider", "anthropic"},
               {"url", server.url("/v1/messages")},
               {"headers", {{"x-api-key", "{{API_KEY}}"}, {"content-type", "application/json"}}},
               {"body", "{\"stream\":true}"}});
  Json reply;
  const auto events = events_until_reply(driver, "s1", reply);
  EXPECT_EQ(reply["ok"], nullptr);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], Json({{"requestId", "req-1"}, {"kind", "line"}, {"data", "data: {\"t\":\"caf\xc3\xa9\"}"}}));
  EXPECT_EQ(events[1]["data"], "data: [DONE]");
  EXPECT_EQ(events[2], Json({{"requestId", "req-1"}, {"kind", "done"}}));
  // The placeholder header arrived at the server holding the stored key.
  EXPECT_EQ(server.requests().at(0).header("x-api-key"), kDriverKey);
  EXPECT_EQ(server.requests().at(0).body, "{\"stream\":true}");
}

TEST(LlmDriver, CancelEndsASilentStream) {
  TestServer server(&one_line_then_silence);
  DriverProcess driver({"--store=memory"});
  // The ollama provider is sent without any key.
  driver.send("s1", "llm_proxy_stream",
              {{"requestId", "req-c"},
               {"provider", "ollama"},
               {"url", server.url("/api/chat")},
               {"headers", Json::object()},
               {"body", "{}"}});
  // The first line arriving shows the stream is running before the cancel goes out.
  auto first = driver.next(20s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["payload"]["kind"], "line");
  driver.send("c1", "cancel_llm_stream", {{"requestId", "req-c"}});
  // The two replies and the final event come in any order.
  std::vector<Json> events;
  std::map<std::string, Json> replies;
  // Read until both the stream's and the cancel's replies have come, keeping the events seen on
  // the way.
  while (replies.size() < 2) {
    auto line = driver.next(20s);
    ASSERT_TRUE(line) << "the driver went quiet";
    if (line->contains("event")) {
      events.push_back((*line)["payload"]);
    } else {
      replies[(*line)["id"].get<std::string>()] = *line;
    }
  }
  EXPECT_EQ(replies["c1"]["ok"], nullptr);
  EXPECT_EQ(replies["s1"]["ok"], nullptr);
  // Exactly one event after the cancel: the stream ended with done and sent no more lines.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], Json({{"requestId", "req-c"}, {"kind", "done"}}));
  // Cancelling again, or an id never seen, is no error.
  EXPECT_EQ(driver.call("cancel_llm_stream", {{"requestId", "req-c"}})["ok"], nullptr);
}

// A second call under a running stream's id that fails before its request
// goes out (an unknown provider, no stored key) leaves the running stream's
// cancel in place: the Stop button still stops it.
TEST(LlmDriver, ACallThatFailsBeforeSendingKeepsTheRunningStreamsCancel) {
  TestServer server(&one_line_then_silence);
  DriverProcess driver({"--store=memory"});
  const Json running = {{"requestId", "r0"},
                        {"provider", "ollama"},
                        {"url", server.url("/api/chat")},
                        {"headers", Json::object()},
                        {"body", "{}"}};
  driver.send("a", "llm_proxy_stream", running);
  auto first = driver.next(20s);
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)["payload"]["kind"], "line");

  Json unknown = running;
  unknown["provider"] = "nope";
  // Both calls reuse r0's request id and fail before sending, returning their errors as replies.
  EXPECT_EQ(driver.call("llm_proxy_stream", unknown)["error"], "Unknown provider 'nope'.");
  Json keyless = running;
  keyless["provider"] = "openai";
  keyless["headers"] = {{"authorization", "Bearer {{API_KEY}}"}};
  EXPECT_EQ(driver.call("llm_proxy_stream", keyless)["error"],
            "No API key configured for openai. Add one in Settings.");

  // This cancel still reaches r0, so its stream ends and its call "a" replies.
  driver.send("c", "cancel_llm_stream", {{"requestId", "r0"}});
  Json reply;
  const auto events = events_until_reply(driver, "a", reply);
  EXPECT_EQ(reply["ok"], nullptr);
  EXPECT_EQ(events, std::vector<Json>({{{"requestId", "r0"}, {"kind", "done"}}}));
  EXPECT_TRUE(driver.seen.empty());
}

// The Stop button pressed at once: each cancel is written right behind its
// stream's call, and every one of them ends its stream, whose server would
// otherwise never finish (no head, or a body that stops after one line).
TEST(LlmDriver, ACancelRightAfterTheCallAlwaysWins) {
  TestServer server(&velloran::testing::unending_reply);
  DriverProcess driver({"--store=memory"});
  // Forty streams alternate between a server that never sends a head and one whose body stops
  // after one line.
  constexpr int kStreams = 40;
  for (int i = 0; i < kStreams; ++i) {
    const std::string id = "stop-" + std::to_string(i);
    const Json stream = {{"id", "s" + std::to_string(i)},
                         {"command", "llm_proxy_stream"},
                         {"args",
                          {{"requestId", id},
                           {"provider", "ollama"},
                           {"url", server.url(i % 2 ? "/head" : "/body")},
                           {"headers", Json::object()},
                           {"body", "{}"}}}};
    const Json cancel = {
        {"id", "c" + std::to_string(i)}, {"command", "cancel_llm_stream"}, {"args", {{"requestId", id}}}};
    // The call and its cancel go in one write, so the cancel can be read before the stream has
    // started.
    driver.send_line(stream.dump() + "\n" + cancel.dump());  // one write
  }
  // Closing the input lets the driver exit once its work is done; wait() returning 0 checks that.
  driver.close_input();
  std::map<std::string, std::vector<std::string>> kinds;  // request id: event kinds
  int replies = 0;
  // Eighty replies: one per stream call and one per cancel.
  while (replies < 2 * kStreams) {
    auto line = driver.next(20s);
    ASSERT_TRUE(line) << "the driver went quiet: a cancel was lost";
    if (line->contains("event")) {
      kinds[(*line)["payload"]["requestId"].get<std::string>()].push_back((*line)["payload"]["kind"]);
    } else {
      EXPECT_EQ((*line)["ok"], nullptr) << *line;
      ++replies;
    }
  }
  // Every stream produced at least one event, its done.
  ASSERT_EQ(kinds.size(), static_cast<std::size_t>(kStreams));
  for (const auto& [id, seen] : kinds) {
    EXPECT_EQ(seen.back(), "done") << id;
    EXPECT_LE(seen.size(), 2u) << id;  // at most the one line before it
  }
  EXPECT_EQ(driver.wait(), 0);  // nothing is left running
}

TEST(LlmDriver, RejectionsAreMessagesWithoutEvents) {
  DriverProcess driver({"--store=memory"});
  const Json args = {{"requestId", "r"},
                     {"provider", "openai"},
                     {"url", "http://127.0.0.1:1/?key={{API_KEY}}"},
                     {"headers", Json::object()},
                     {"body", ""}};
  // The URL holds {{API_KEY}} and openai has no stored key, so the call is rejected before any
  // connection is made.
  EXPECT_EQ(driver.call("llm_proxy_stream", args)["error"], "No API key configured for openai. Add one in Settings.");
  Json missing = args;
  missing.erase("headers");
  // Without "headers" the arguments are rejected, and the error names the missing key and the
  // command.
  EXPECT_EQ(driver.call("llm_proxy_stream", missing)["error"],
            "invalid args `headers` for command `llm_proxy_stream`: command llm_proxy_stream missing required key "
            "headers");
  EXPECT_TRUE(driver.seen.empty());
}

TEST(LlmDriver, ModelListsThroughTheEndpointOverrides) {
  TestServer server([](const RecordedRequest& r) {
    if (r.target.starts_with("/control/")) {
      return Reply::text(
          200, R"({"inferenceProfileSummaries":[{"inferenceProfileId":"us.b"},{"inferenceProfileId":"us.a"}]})");
    }
    if (r.target.starts_with("/mantle/")) return Reply::text(403, "denied");
    return Reply::text(
        200, R"({"models":[{"name":"models/gemini-b"},{"name":"models/gemini-a"},{"name":"tunedModels/x"}]})");
  });
  // Each override points one endpoint at a path of the test server; {region} stands in the path
  // where the region goes.
  DriverProcess driver({"--store=memory", "--endpoint", "gemini=" + server.url(""), "--endpoint",
                        "bedrock=" + server.url("/mantle/{region}"), "--endpoint",
                        "bedrock-control=" + server.url("/control/{region}")});
  driver.call("set_provider_key", {{"provider", "gemini"}, {"key", kDriverKey}});
  driver.call("set_provider_key", {{"provider", "bedrock"}, {"key", kDriverKey}});
  // "models/" is taken off each name, other names stay as they are, and the list comes back
  // sorted.
  EXPECT_EQ(driver.call("list_provider_models", {{"provider", "gemini"}})["ok"],
            Json({"gemini-a", "gemini-b", "tunedModels/x"}));
  EXPECT_EQ(driver.call("list_bedrock_inference_profiles", {{"region", "us-east-1"}})["ok"], Json({"us.a", "us.b"}));
  // A failing model list reports the status with its reason phrase and the response body.
  EXPECT_EQ(driver.call("list_bedrock_models", {{"region", "us-east-1"}})["error"],
            "Bedrock models request failed (403 Forbidden): denied");
  // A blank region is refused before any request.
  EXPECT_EQ(driver.call("list_bedrock_models", {{"region", " "}})["error"], "Choose an AWS region first.");
  // Index 1 is the profiles call, since the gemini list went first; the region fills {region} and
  // the query is added after it.
  EXPECT_EQ(server.requests().at(1).target,
            "/control/us-east-1/inference-profiles?typeEquals=SYSTEM_DEFINED&maxResults=1000");
}

}  // namespace
}  // namespace velloran
