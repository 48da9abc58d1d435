/*
 * These tests check how model lists are parsed and fetched. parse_model_list turns a response body
 * into ids for each format; it skips null or missing entries where the format allows that, and it
 * reports duplicate fields, wrong types and trailing text with their JSON path. fetch_model_list
 * sends the request that provider_list_request or the Bedrock request builders produced, against a
 * local server whose endpoints are overridden. It is checked for sorting and de-duplication, for
 * quoting error bodies up to 300 characters, for time-outs on silence and on overall duration, for
 * body size limits, and for unreachable hosts. A last test checks which strings count as a region
 * label.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/provider_models.hpp"
#include "support/test_server.hpp"
#include "util/endpoints.hpp"

namespace velloran {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using velloran::testing::RecordedRequest;
using velloran::testing::Reply;
using velloran::testing::TestServer;

constexpr std::string_view kListKey = "test-key-not-real-0001";

TEST(ParseModelList, Entries) {
  struct Case {
    ModelListFormat format;
    std::string body;
    std::vector<std::string> ids;
  };
  // Provider lists skip entries whose id is null or missing and keep duplicates, which are only
  // removed later by fetch_model_list. Gemini strips a leading "models/" and keeps other names
  // whole.
  const Case cases[] = {
      {ModelListFormat::provider,
       R"({"data":[{"id":"b"},{"id":null},{},{"id":"a","owned_by":1},{"id":"b"}],"x":1})",
       {"b", "a", "b"}},
      {ModelListFormat::provider, R"({})", {}},
      {ModelListFormat::provider, R"({"object":"list","object":"again"})", {}},  // unlisted keys may repeat
      {ModelListFormat::gemini,
       R"({"models":[{"name":"models/gemini-b"},{"name":"tunedModels/x"},{"name":"models/"},{"name":null},{"name":"models/gemini-a"}]})",
       {"gemini-b", "tunedModels/x", "", "gemini-a"}},
      {ModelListFormat::bedrock_models, " {\"data\":[{\"id\":\"m1\"},{\"id\":\"m0\"}]} \n", {"m1", "m0"}},
      {ModelListFormat::bedrock_profiles, R"({"inferenceProfileSummaries":[{"inferenceProfileId":"us.p"}]})", {"us.p"}},
      {ModelListFormat::bedrock_profiles, R"({"nextToken":"t"})", {}},
  };
  for (const Case& c : cases) {
    auto ids = parse_model_list(c.format, c.body);
    ASSERT_TRUE(ids) << c.body << ": " << ids.error();
    EXPECT_EQ(*ids, c.ids) << c.body;
  }
}

TEST(ParseModelList, StrictRules) {
  struct Case {
    ModelListFormat format;
    std::string body;
    std::string error;
  };
  // Each error names the JSON path of the field, such as data[0].id, so a message points to the
  // entry that failed.
  const Case cases[] = {
      {ModelListFormat::provider, R"({"data":[],"data":[]})", "duplicate field `data`"},
      {ModelListFormat::provider, R"({"data":[{"id":"a","id":"b"}]})", "duplicate field `data[0].id`"},
      {ModelListFormat::provider, R"({"data":null})", "`data`: invalid type: null, expected a list"},
      {ModelListFormat::provider, R"({"data":[{"id":5}]})",
       "`data[0].id`: invalid type: integer `5`, expected a string"},
      {ModelListFormat::provider, R"({"data":["gpt"]})", "`data[0]`: invalid type: string \"gpt\", expected an object"},
      {ModelListFormat::provider, R"([])", "invalid type: list, expected an object"},
      {ModelListFormat::gemini, R"({"models":[{"name":1}]})",
       "`models[0].name`: invalid type: integer `1`, expected a string"},
      {ModelListFormat::bedrock_models, R"({"data":[{"id":"a"},{"name":"b"}]})", "missing field `data[1].id`"},
      {ModelListFormat::bedrock_models, R"({"data":[{"id":null}]})",
       "`data[0].id`: invalid type: null, expected a string"},
      {ModelListFormat::bedrock_profiles, R"({"inferenceProfileSummaries":[{}]})",
       "missing field `inferenceProfileSummaries[0].inferenceProfileId`"},
  };
  for (const Case& c : cases) {
    auto ids = parse_model_list(c.format, c.body);
    ASSERT_FALSE(ids) << c.body;
    EXPECT_THAT(ids.error(), HasSubstr(c.error)) << c.body;
  }
  // Not one JSON value, or text after it.
  for (const char* body : {"", "{} x", "{}{}", "{\"data\":[]", "<html>"}) {
    EXPECT_FALSE(parse_model_list(ModelListFormat::provider, body)) << body;
  }
}

// The list endpoints pointed at a local server.
class ModelListFetch : public ::testing::Test {
 protected:
  // All four provider endpoints point at the server root; the Bedrock templates keep {region} so
  // that the region shows up in the target path.
  void SetUp() override {
    for (const char* name : {"anthropic", "openai", "openrouter", "gemini"}) override_endpoint(name, server.url(""));
    override_endpoint("bedrock", server.url("/mantle/{region}"));
    override_endpoint("bedrock-control", server.url("/control/{region}"));
  }

  // Every request gets this same reply until answer is called again.
  void answer(Reply reply) {
    server.set_handler([reply](const RecordedRequest&) { return reply; });
  }

  // Builds the provider's request and list format, then fetches; "<provider> models" is the label
  // that failure texts quote.
  std::expected<std::vector<std::string>, std::string> fetch(std::string_view provider) {
    auto list = provider_list_request(provider, kListKey);
    EXPECT_TRUE(list);
    return fetch_model_list(std::move(list->request), kListKey, list->format, provider,
                            std::string(provider) + " models");
  }

  TestServer server;
};

TEST_F(ModelListFetch, RequestsPerProvider) {
  answer(Reply::text(200, "{}", "application/json"));
  for (const char* p : {"anthropic", "openai", "openrouter", "gemini"}) ASSERT_TRUE(fetch(p)) << p;
  ASSERT_TRUE(fetch_model_list(bedrock_models_request("us-east-1", kListKey), kListKey, ModelListFormat::bedrock_models,
                               "Bedrock", "Bedrock models"));
  ASSERT_TRUE(fetch_model_list(bedrock_profiles_request("eu-west-3", kListKey), kListKey,
                               ModelListFormat::bedrock_profiles, "Bedrock", "Bedrock inference-profiles"));
  // Six requests in call order: anthropic, openai, openrouter, gemini, Bedrock models, Bedrock
  // profiles.
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 6u);
  for (const RecordedRequest& r : got) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_FALSE(r.header("User-Agent"));
    EXPECT_EQ(r.body, "");
  }
  EXPECT_EQ(got[0].target, "/v1/models?limit=1000");
  // anthropic sends its key in x-api-key and no Authorization header; gemini sends it only in the
  // query string.
  EXPECT_EQ(got[0].header("x-api-key"), kListKey);
  EXPECT_EQ(got[0].header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(got[0].header("Authorization"));
  EXPECT_EQ(got[1].target, "/v1/models");
  EXPECT_EQ(got[1].header("Authorization"), "Bearer " + std::string(kListKey));
  EXPECT_EQ(got[2].target, "/api/v1/models");
  EXPECT_EQ(got[2].header("Authorization"), "Bearer " + std::string(kListKey));
  EXPECT_EQ(got[3].target, "/v1beta/models?key=" + std::string(kListKey));
  EXPECT_FALSE(got[3].header("Authorization"));
  EXPECT_EQ(got[4].target, "/mantle/us-east-1/v1/models");
  EXPECT_EQ(got[4].header("Authorization"), "Bearer " + std::string(kListKey));
  EXPECT_EQ(got[5].target, "/control/eu-west-3/inference-profiles?typeEquals=SYSTEM_DEFINED&maxResults=1000");
  // ollama has no list request, and "OpenAI" is not a known name because names are matched
  // exactly.
  EXPECT_FALSE(provider_list_request("ollama", kListKey));
  EXPECT_FALSE(provider_list_request("OpenAI", kListKey));
}

TEST_F(ModelListFetch, SortedByBytesWithoutDuplicates) {
  answer(Reply::text(
      200, R"({"data":[{"id":"b"},{"id":"a"},{"id":"Z"},{"id":"\u00e9"},{"id":"a"},{"id":"ab"},{"id":""}]})"));
  auto ids = fetch("openai");
  ASSERT_TRUE(ids) << ids.error();
  // The sort compares bytes: "" < "Z" < "a" < "ab" < "b" < the two-byte é, whose first byte 0xC3
  // sorts above every ASCII byte. The second "a" is removed.
  EXPECT_THAT(*ids, ElementsAre("", "Z", "a", "ab", "b", "\xc3\xa9"));
}

TEST_F(ModelListFetch, StatusFailureQuotesThe300FirstCharacters) {
  const std::string ascii(1000, 'q');
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "\xe4\xb8\xad";  // 中
  answer(Reply::text(401, ascii));
  auto r = fetch("openai");
  ASSERT_FALSE(r);
  // The cut counts characters: 300 ASCII characters are 300 bytes, while 300 three-byte characters
  // are 900 bytes.
  EXPECT_EQ(r.error(), "openai models request failed (401 Unauthorized): " + ascii.substr(0, 300));

  answer(Reply::text(503, wide));
  r = fetch_model_list(bedrock_profiles_request("us-east-1", kListKey), kListKey, ModelListFormat::bedrock_profiles,
                       "Bedrock", "Bedrock inference-profiles");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Bedrock inference-profiles request failed (503 Service Unavailable): " + wide.substr(0, 900));

  // An error body that breaks off reads as empty.
  Reply cut = Reply::text(500, "partial");
  // The body breaks off before its declared end, and the error quotes nothing of it.
  cut.end = Reply::End::cut;
  answer(cut);
  r = fetch("anthropic");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "anthropic models request failed (500 Internal Server Error): ");

  // A status with no known reason phrase reads "<unknown status code>".
  answer(Reply::text(599, ""));
  EXPECT_EQ(fetch("gemini").error(), "gemini models request failed (599 <unknown status code>): ");
}

TEST_F(ModelListFetch, ParseAndReadFailures) {
  answer(Reply::text(200, R"({"data":[{"id":"a"},{}]})"));
  auto r = fetch_model_list(bedrock_models_request("us-east-1", kListKey), kListKey, ModelListFormat::bedrock_models,
                            "Bedrock", "Bedrock models");
  ASSERT_FALSE(r);
  // The parse failure keeps parse_model_list's path message after the label.
  EXPECT_EQ(r.error(), "Could not parse the Bedrock models response: missing field `data[1].id`");

  Reply cut = Reply::text(200, R"({"data":[)");
  cut.end = Reply::End::cut;
  answer(cut);
  r = fetch("openrouter");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), HasSubstr("Could not parse the openrouter models response: "));
  // The error does not quote the partial body.
  EXPECT_THAT(r.error(), Not(HasSubstr("{\"data\"")));
}

// A server that accepts and then stays silent or trickles ends the call with
// a time-out, before the head or in the body.
TEST_F(ModelListFetch, SilenceAndTricklingTimeOut) {
  using namespace std::chrono_literals;
  Reply no_head = Reply::text(200, "{}");
  // The head never comes, so the failure is a reach error; the other two cases fail while the body
  // is read, so they are parse errors.
  no_head.head_delay = velloran::testing::kForever;
  Reply silent_body = Reply::chunks({R"({"data":[)"});
  silent_body.end = Reply::End::silent;
  // One space every 50 ms never stays silent for 400 ms, but 10,000 repeats would take 500 s, so
  // the 1500 ms whole-call limit ends it.
  Reply trickle = Reply::chunks({" "}, 50ms);
  trickle.repeat = 10'000;
  const std::pair<Reply, std::string> cases[] = {
      {no_head, "Could not reach openai: "},
      {silent_body, "Could not parse the openai models response: "},
      {trickle, "Could not parse the openai models response: "},
  };
  for (const auto& [reply, prefix] : cases) {
    answer(reply);
    auto list = provider_list_request("openai", kListKey);
    // Short limits keep each case to about a second and a half.
    auto r = fetch_model_list(std::move(list->request), kListKey, list->format, "openai", "openai models",
                              {.silence = 400ms, .whole = 1500ms});
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), ::testing::StartsWith(prefix));
    EXPECT_THAT(r.error(), HasSubstr("timed out"));
  }
}

// A huge body is refused past the limit, whether declared or not; an error
// body is read only as far as its excerpt needs (here the server sends more
// and then nothing).
TEST_F(ModelListFetch, BodiesAreBounded) {
  auto fetch_bounded = [&](Reply reply) {
    answer(std::move(reply));
    auto list = provider_list_request("openrouter", kListKey);
    return fetch_model_list(std::move(list->request), kListKey, list->format, "openrouter", "openrouter models",
                            {.max_body_bytes = 1024 * 1024});
  };
  const std::string too_large =
      "Could not parse the openrouter models response: the response is larger than 1048576 bytes";
  Reply chunked = Reply::chunks({std::string(64 * 1024, ' ')});
  // 1000 chunks of 64 KiB are sent with no declared length, and the fetch is refused once the
  // limit is passed.
  chunked.repeat = 1000;
  EXPECT_EQ(fetch_bounded(chunked).error(), too_large);
  Reply declared = Reply::text(200, std::string(64 * 1024, ' '));
  // 17 × 64 KiB = 1,114,112 bytes are declared up front, one 64 KiB block over the limit.
  declared.repeat = 17;
  EXPECT_EQ(fetch_bounded(declared).error(), too_large);

  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "\xc3\xa9";  // é
  Reply error = Reply::text(500, wide);
  // 1000 two-byte characters are sent and then the body goes silent; the excerpt of 300
  // characters, 600 bytes, still comes back, because reading stops once the excerpt is full.
  error.end = Reply::End::silent;
  EXPECT_EQ(fetch_bounded(error).error(),
            "openrouter models request failed (500 Internal Server Error): " + wide.substr(0, 600));
}

TEST(ModelListReach, FailureNamesTheProviderNotTheKey) {
  std::uint16_t port;
  {
    // Once this server is destroyed its port has no listener, so connecting to it fails.
    TestServer gone;
    port = gone.port();
  }
  override_endpoint("gemini", "http://127.0.0.1:" + std::to_string(port));
  auto list = provider_list_request("gemini", kListKey);
  auto r = fetch_model_list(std::move(list->request), kListKey, list->format, "gemini", "gemini models");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), ::testing::StartsWith("Could not reach gemini: "));
  // gemini carries the key in the URL's query, yet the reach failure names only the provider.
  EXPECT_THAT(r.error(), Not(HasSubstr(kListKey)));

  override_endpoint("bedrock", "http://127.0.0.1:" + std::to_string(port));
  r = fetch_model_list(bedrock_models_request("us-east-1", kListKey), kListKey, ModelListFormat::bedrock_models,
                       "Bedrock", "Bedrock models");
  // Bedrock failures name "Bedrock", the name passed to the fetch, not a provider id.
  EXPECT_THAT(r.error(), ::testing::StartsWith("Could not reach Bedrock: "));
}

TEST(ModelListRegion, OneHostLabel) {
  // Upper-case letters are accepted along with lower-case letters, digits and hyphens; empty
  // strings, dots, slashes, spaces, '@' and '#' are refused.
  for (const char* ok : {"us-east-1", "eu-central-2", "US-WEST-2"}) EXPECT_TRUE(is_region_label(ok)) << ok;
  for (const char* bad : {"", "evil.example#", "us-east-1/..", "a b", "x@y", "us-east-1.evil"}) {
    EXPECT_FALSE(is_region_label(bad)) << bad;
  }
}

}  // namespace
}  // namespace velloran
