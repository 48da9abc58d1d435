/*
 * Tests the ollama_status command and check_ollama_status. They first GET /api/version. Only when
 * that answers 200 or 201 with an object holding one string version do they ask /api/tags and
 * report running, the version and the model names in server order. The tags status is ignored, and
 * any unexpected tags body leaves the model list empty. Other cases cover how the base address is
 * joined, the default endpoint override, bypassing proxies, time bounds and byte limits set
 * through StatusBounds.
 */
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ollama/ollama_status.hpp"
#include "support/invoke.hpp"
#include "support/test_server.hpp"
#include "util/endpoints.hpp"

namespace velloran {
namespace {

using ::testing::ElementsAre;
using velloran::testing::invoke;
using velloran::testing::kForever;
using velloran::testing::RecordedRequest;
using velloran::testing::Reply;
using velloran::testing::TestServer;
using namespace std::chrono_literals;

// A server answering /api/version and /api/tags with the given replies.
TestServer ollama(Reply version, Reply tags) {
  return TestServer([version, tags](const RecordedRequest& r) {
    // Routes are matched by suffix so that a base ending in "/" still reaches the handlers.
    if (r.target.ends_with("/api/version")) return version;
    if (r.target.ends_with("/api/tags")) return tags;
    return Reply::text(404, "");
  });
}

Json status_reply(const std::string& base) {
  // This goes through the command layer with baseUrl as the only argument. The call has to succeed
  // even when the server is not running.
  auto r = invoke("ollama_status", write_json(Json{{"baseUrl", base}}));
  EXPECT_TRUE(r.ok);
  return r.value;
}

TEST(OllamaStatus, ReplyShapes) {
  const std::string v = R"({"version":"0.5.7"})";
  const std::string tags = R"({"models":[{"name":"llama3:8b","size":1},{"name":"qwen"},{"name":"llama3:8b"}]})";
  struct Case {
    Reply version, tags;
    std::string reply;
  };
  // A single model entry that lacks "name" or is not an object empties the whole list rather than
  // being skipped.
  const Case cases[] = {
      // Listed in the server's order, repeats kept.
      {Reply::text(200, v), Reply::text(200, tags),
       R"({"running":true,"version":"0.5.7","models":["llama3:8b","qwen","llama3:8b"]})"},
      {Reply::text(201, R"({"version":"x","extra":[1]})"), Reply::text(200, R"({"models":[]})"),
       R"({"running":true,"version":"x","models":[]})"},
      // Not running: another status, no version, not JSON, a version of another type, a repeated key.
      {Reply::text(500, v), Reply::text(200, tags), R"({"running":false,"models":[]})"},
      {Reply::text(301, v), Reply::text(200, tags), R"({"running":false,"models":[]})"},
      {Reply::text(200, R"({"name":"x"})"), Reply::text(200, tags), R"({"running":false,"models":[]})"},
      {Reply::text(200, "ollama is running"), Reply::text(200, tags), R"({"running":false,"models":[]})"},
      {Reply::text(200, R"({"version":5})"), Reply::text(200, tags), R"({"running":false,"models":[]})"},
      {Reply::text(200, R"({"version":"a","version":"b"})"), Reply::text(200, tags),
       R"({"running":false,"models":[]})"},
      // The tags status is not looked at; a body that does not parse leaves the list empty.
      {Reply::text(200, v), Reply::text(500, tags),
       R"({"running":true,"version":"0.5.7","models":["llama3:8b","qwen","llama3:8b"]})"},
      {Reply::text(200, v), Reply::text(500, "boom"), R"({"running":true,"version":"0.5.7","models":[]})"},
      {Reply::text(200, v), Reply::text(200, R"({"models":[{"name":"a"},{"model":"b"}]})"),
       R"({"running":true,"version":"0.5.7","models":[]})"},
      {Reply::text(200, v), Reply::text(200, R"({"models":[{"name":"a"},"b"]})"),
       R"({"running":true,"version":"0.5.7","models":[]})"},
      {Reply::text(200, v), Reply::text(200, R"({"models":null})"),
       R"({"running":true,"version":"0.5.7","models":[]})"},
      {Reply::text(200, v), Reply::text(200, R"({})"), R"({"running":true,"version":"0.5.7","models":[]})"},
  };
  for (const Case& c : cases) {
    TestServer server = ollama(c.version, c.tags);
    EXPECT_EQ(status_reply(server.url("")), Json::parse(c.reply)) << c.version.body.at(0) << " / " << c.tags.body.at(0);
  }
}

TEST(OllamaStatus, ReplyKeepsItsMemberOrder) {
  // Members are written in the order running, version, models.
  EXPECT_EQ(write_json(to_reply(OllamaStatus{true, "1", {"b", "a"}})),
            R"({"running":true,"version":"1","models":["b","a"]})");
  // A default status omits version altogether rather than writing null.
  EXPECT_EQ(write_json(to_reply(OllamaStatus{})), R"({"running":false,"models":[]})");
}

TEST(OllamaStatus, TagsAreAskedOnlyOfARunningServer) {
  TestServer server = ollama(Reply::text(404, ""), Reply::text(200, R"({"models":[]})"));
  status_reply(server.url(""));
  // A 404 from /api/version stops the check, so /api/tags is never requested.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/api/version");
}

TEST(OllamaStatus, BaseAddressIsUsedUnchanged) {
  TestServer server = ollama(Reply::text(200, R"({"version":"1"})"), Reply::text(200, R"({"models":[{"name":"m"}]})"));
  // The base is joined to the path by plain concatenation, so "…/" plus "/api/version" becomes
  // "//api/version".
  EXPECT_EQ(status_reply(server.url("/"))["models"], Json({"m"}));
  EXPECT_EQ(server.requests().at(0).target, "//api/version");
  EXPECT_EQ(server.requests().at(1).target, "//api/tags");
}

TEST(OllamaStatus, DefaultBaseAddressCanBeOverridden) {
  TestServer server = ollama(Reply::text(200, R"({"version":"2"})"), Reply::text(200, R"({"models":[]})"));
  override_endpoint("ollama", server.url(""));
  // A missing or null baseUrl falls back to the "ollama" endpoint override. Two invocations of two
  // requests each make the four requests checked below.
  for (const char* args : {"{}", R"({"baseUrl":null})"}) {
    auto r = invoke("ollama_status", args);
    EXPECT_EQ(r.value, Json::parse(R"({"running":true,"version":"2","models":[]})"));
  }
  EXPECT_EQ(server.requests().size(), 4u);
}

// The local server is asked directly, whatever proxy the environment names.
TEST(OllamaStatus, TheLocalServerIsNeverAskedThroughAProxy) {
  TestServer server = ollama(Reply::text(200, R"({"version":"3"})"), Reply::text(200, R"({"models":[]})"));
  TestServer proxy([](const RecordedRequest&) { return Reply::text(502, ""); });
  ::setenv("http_proxy", proxy.url().c_str(), 1);
  ::setenv("no_proxy", "", 1);
  // http_proxy points at a server that always answers 502, and no_proxy is set but empty. The
  // reply can only be correct if the request went straight to the local server.
  const Json reply = status_reply("http://localhost:" + std::to_string(server.port()));
  ::unsetenv("http_proxy");
  EXPECT_EQ(reply, Json::parse(R"({"running":true,"version":"3","models":[]})"));
  // The proxy must not have been contacted at all.
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(OllamaStatus, AnyBaseTextReadsAsNotRunning) {
  // Bases with no scheme, the wrong scheme, a closed port or a 100,000-character host all read as
  // not running rather than as an error.
  for (const std::string& base : {std::string(""), std::string("localhost:11434"), std::string("not a url at all"),
                                  std::string("ftp://127.0.0.1:1"), std::string("http://127.0.0.1:1"),
                                  "http://" + std::string(100'000, 'a') + ".invalid"}) {
    EXPECT_EQ(status_reply(base), Json::parse(R"({"running":false,"models":[]})")) << base.substr(0, 40);
  }
  // Only a baseUrl that is not a string fails, during argument decoding, and the value is then the
  // error message.
  EXPECT_EQ(invoke("ollama_status", R"({"baseUrl":5})").value,
            "invalid args `baseUrl` for command `ollama_status`: invalid type: integer `5`, expected a string");
}

TEST(OllamaStatus, ASilentServerReadsAsNotRunningOnceItsBoundHasPassed) {
  Reply silent = Reply::text(200, R"({"version":"1"})");
  silent.head_delay = kForever;
  Reply trickle = Reply::chunks({R"({"models":[)", R"({"name":"a"}]})"}, 200ms);
  trickle.end = Reply::End::silent;
  StatusBounds bounds;
  // request_time bounds each request as a whole. A version head that never comes reads as not
  // running. A tags body that trickles and never ends keeps running true but yields no models.
  bounds.request_time = 500ms;
  {
    TestServer server = ollama(silent, Reply::text(200, ""));
    EXPECT_FALSE(check_ollama_status(server.url(""), bounds).running);
  }
  TestServer server = ollama(Reply::text(200, R"({"version":"1"})"), trickle);
  const OllamaStatus s = check_ollama_status(server.url(""), bounds);
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(s.models.empty());
}

TEST(OllamaStatus, BodiesAreBounded) {
  StatusBounds bounds;
  bounds.version_bytes = 32;
  // A version body longer than 32 bytes reads as not running, even though it is valid JSON.
  bounds.tags_bytes = 64;
  TestServer server = ollama(Reply::text(200, R"({"version":"1","pad":")" + std::string(100, 'x') + "\"}"),
                             Reply::text(200, ""));
  EXPECT_FALSE(check_ollama_status(server.url(""), bounds).running);
}

}  // namespace
}  // namespace velloran
