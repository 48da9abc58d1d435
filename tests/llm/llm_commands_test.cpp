// The model gateway's commands over the in-memory vault and a local server.
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/catalogue.hpp"
#include "llm/llm_proxy.hpp"
#include "llm/provider_models.hpp"
#include "llm/unending_reply.hpp"
#include "support/invoke.hpp"
#include "support/recording_app.hpp"
#include "support/test_server.hpp"
#include "util/endpoints.hpp"
#include "vault/vault_fixture.hpp"

namespace velloran {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using velloran::testing::RecordedRequest;
using velloran::testing::RecordingApp;
using velloran::testing::Reply;
using velloran::testing::TestServer;

// The key planted for each provider in these tests; assertions search event payloads and error
// texts for it to show that it is sent only where asked and never shown.
constexpr std::string_view kKey = "sk-fake-test-key-0042";

// The commands whole, as the call order runs them: the start reads the key,
// then the rest sends the request with what it read.
std::expected<Unit, std::string> proxy_stream(CancelRegistration registration, AppHandle& app,
                                              const std::string& request_id, const std::string& provider,
                                              const std::string& url, const TextMap& headers, const std::string& body) {
  // prepare_stream runs first and reads the key; on its error the registration is dropped here
  // with the call, so no request goes out, no event is sent and, as the rejection test checks, the
  // stream registry is left empty.
  auto prepared = prepare_stream(provider, url, headers, body);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // The request values go in again beside what prepare_stream returned, so both steps see the same
  // provider, URL, headers and body.
  return llm_proxy_stream(std::move(registration), std::move(*prepared), app, request_id, provider, url, headers, body);
}
std::expected<std::vector<std::string>, std::string> provider_models(const std::string& provider) {
  // The key read comes first, and a failed read returns its message unchanged, so the list request
  // is only built once a key is in hand.
  auto key = read_provider_list_key(provider);
  if (!key) return std::unexpected(std::move(key.error()));
  return list_provider_models(std::move(*key), provider);
}
// Taking the list function as a template argument lets both Bedrock lists share one read-then-list
// sequence; List receives the access that was read, moved in.
template <auto List>
std::expected<std::vector<std::string>, std::string> bedrock_list(const std::string& region) {
  // Region checks happen in this step too: BedrockListSteps shows that blank or malformed regions
  // fail here before the vault is called at all.
  auto access = read_bedrock_access(region);
  if (!access) return std::unexpected(std::move(access.error()));
  return List(std::move(*access), region);
}
// Two ready-made instantiations, used like provider_models in the Bedrock tests.
constexpr auto bedrock_models = &bedrock_list<&list_bedrock_models>;
constexpr auto bedrock_profiles = &bedrock_list<&list_bedrock_inference_profiles>;

// Each test gets the in-memory vault from MemoryVault, a local server whose default reply is the
// single line "data: ok", and an app that records every event it is sent.
class LlmCommands : public velloran::testing::MemoryVault {
 protected:
  // Plants the key under the vault entry id that id() gives for the provider, so the commands find
  // it as a stored key.
  void store_key(std::string_view provider, std::string_view key = kKey) {
    store->plant(id(provider), std::string(key));
  }

  // This default reply serves the stream tests; the list tests swap it out with set_handler.
  TestServer server{[](const RecordedRequest&) { return Reply::chunks({"data: ok\n"}); }};
  RecordingApp app;
};

TEST_F(LlmCommands, KeyGoesWhereThePlaceholderStandsOnly) {
  store_key("openai");
  // Only the exact upper-case "{{API_KEY}}" with no inner spaces is replaced, and every occurrence
  // within one value is replaced (x-twice gets the key twice).
  const TextMap headers = {
      {"Authorization", "Bearer {{API_KEY}}"},
      {"x-twice", "{{API_KEY}}:{{API_KEY}}"},
      {"x-case", "{{api_key}}"},
      {"x-spaced", "{{ API_KEY }}"},
      {"x-plain", "unchanged"},
  };
  // The body holds the placeholder but is sent unchanged, as the check on got.body confirms:
  // substitution covers only the URL and header values.
  const std::string body = R"({"k":"{{API_KEY}}"})";
  // The placeholder in the query string is replaced too, so the server sees the key in the target.
  auto r = proxy_stream(register_stream("req-1"), app, "req-1", "openai", server.url("/v1/chat?key={{API_KEY}}"),
                        headers, body);
  ASSERT_TRUE(r) << r.error();
  const RecordedRequest got = server.requests().at(0);
  const std::string key(kKey);
  EXPECT_EQ(got.target, "/v1/chat?key=" + key);
  EXPECT_EQ(got.header("Authorization"), "Bearer " + key);
  EXPECT_EQ(got.header("x-twice"), key + ":" + key);
  EXPECT_EQ(got.header("x-case"), "{{api_key}}");
  EXPECT_EQ(got.header("x-spaced"), "{{ API_KEY }}");
  EXPECT_EQ(got.header("x-plain"), "unchanged");
  EXPECT_EQ(got.body, body);
  // The server received the key, yet no event payload sent to the app contains it.
  for (const auto& e : app.events()) EXPECT_THAT(e.payload, Not(HasSubstr(key)));
}

TEST_F(LlmCommands, NoPlaceholderNeedsNoKey) {
  // From here on the vault records each call, so the test can show that neither stream read a key.
  store->record_calls();
  // A header name is not looked at, even holding the placeholder; such a
  // name is no valid header, so the send fails.
  auto r = proxy_stream(register_stream("req-1"), app, "req-1", "ollama", server.url("/api/chat"), {{"X-Custom", "v"}},
                        "{}");
  ASSERT_TRUE(r);
  // The second call still returns success; its send failure reaches the app as an event rather
  // than as the call's error.
  r = proxy_stream(register_stream("req-2"), app, "req-2", "ollama", server.url("/api/chat"), {{"x-{{API_KEY}}", "v"}},
                   "{}");
  ASSERT_TRUE(r);
  EXPECT_TRUE(store->calls().empty());
  // Only the first call reached the server; the second failed before any request was sent.
  EXPECT_EQ(server.requests().size(), 1u);
  const auto events = app.events();
  // Three events: the first stream's line and its "done", then the second stream's failure.
  ASSERT_EQ(events.size(), 3u);
  // The line arrives without its trailing line feed, split off by the stream's line handling.
  EXPECT_EQ(events[0].json()["data"], "data: ok");
  EXPECT_EQ(events[1].json()["kind"], "done");
  EXPECT_EQ(events[2].json()["requestId"], "req-2");
  EXPECT_THAT(events[2].json()["data"].get<std::string>(), ::testing::StartsWith("Request failed: "));
}

TEST_F(LlmCommands, RejectionsBeforeSendingSendNoEvent) {
  const std::string url = server.url("/?k={{API_KEY}}");
  // Provider names are matched exactly, so "OpenAI" is unknown even though "openai" is known.
  EXPECT_EQ(proxy_stream(register_stream("r"), app, "r", "OpenAI", url, {}, ""),
            std::unexpected("Unknown provider 'OpenAI'."));
  // The placeholder in this header asks for a key, and none is stored for gemini.
  EXPECT_EQ(proxy_stream(register_stream("r"), app, "r", "gemini", server.url("/"), {{"x-goog-api-key", "{{API_KEY}}"}},
                         ""),
            std::unexpected("No API key configured for gemini. Add one in Settings."));
  // The vault's get for anthropic fails, so the key read itself returns an error.
  store->add_fault({EntryOp::get, "anthropic", platform_failure("store is broken"), 0, false});
  auto failed = proxy_stream(register_stream("r"), app, "r", "anthropic", url, {}, "");
  ASSERT_FALSE(failed);
  // The command passes the vault's error text through as is; compare it with a direct read_secret
  // call.
  EXPECT_EQ(failed.error(), read_secret("anthropic").error());  // the vault's message unchanged
  // Each of the three rejections happened before sending, so there are no events and no requests.
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(server.requests().empty());
  // The entries that the calls took on arrival went with them.
  stream_registry().entries().with([](auto& e) { EXPECT_TRUE(e.empty()); });
}

TEST_F(LlmCommands, FailureTextsLeaveTheKeyOut) {
  store_key("openrouter");
  std::uint16_t port;
  {
    // The server goes out of scope at the closing brace, so its port stays known but nothing is
    // listening there any more.
    TestServer gone;
    port = gone.port();
  }
  // The placeholder in the path puts the key into the URL that fails to connect; the call still
  // succeeds and reports the failure as an event.
  ASSERT_TRUE(proxy_stream(register_stream("r"), app, "r", "openrouter",
                           "http://127.0.0.1:" + std::to_string(port) + "/{{API_KEY}}", {}, ""));
  const auto events = app.events();
  // Exactly one event, an error with no "done" after it, and its text does not contain the key.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].json()["kind"], "error");
  EXPECT_THAT(events[0].payload, Not(HasSubstr(kKey)));
}

// A Stop pressed at once: the cancel arrives right behind the stream's call,
// mostly before the stream's task has started, and ends it every time. The
// server never finishes: its head never comes, or its body stops after one
// line.
TEST_F(LlmCommands, ACancelRightAfterTheCallAlwaysStopsTheStream) {
  // Paths ending in /head get no response head, and /body paths stop after one body line; neither
  // ever ends on its own.
  TestServer silent(&velloran::testing::unending_reply);
  // The app and the counter are shared pointers because the dispatched commands finish on other
  // threads after the loop has moved on.
  auto shared_app = std::make_shared<RecordingApp>();
  // Counts command replies; each of the 2 × 40 commands must reply once, and each reply must be
  // the JSON "null".
  auto replies = std::make_shared<std::atomic<int>>(0);
  constexpr int kStreams = 40;
  for (int i = 0; i < kStreams; ++i) {
    const std::string id = fmt::format("stop-{}", i);
    const Json stream = {{"requestId", id},
                         {"provider", "ollama"},
                         {"url", silent.url(i % 2 ? "/head" : "/body")},
                         {"headers", Json::object()},
                         {"body", "{}"}};
    // The stream command and its cancel are dispatched back to back with no wait between them, so
    // the cancel often arrives before the stream's task starts.
    for (const auto& [command, args] :
         {std::pair{"llm_proxy_stream", stream}, std::pair{"cancel_llm_stream", Json{{"requestId", id}}}}) {
      ASSERT_TRUE(dispatch_command(velloran::testing::make_invocation(command, args.dump(), shared_app,
                                                                      [replies](Outcome o) {
                                                                        EXPECT_EQ(o.json, "null");
                                                                        ++*replies;
                                                                      })));
    }
  }
  // Groups event kinds by request id, in the order the app received them.
  auto finals = [&] {
    std::map<std::string, std::vector<std::string>> by_id;
    for (const auto& e : shared_app->events()) {
      by_id[e.json()["requestId"].get<std::string>()].push_back(e.json()["kind"].get<std::string>());
    }
    return by_id;
  };
  // Done once every id's last event is "done" (which needs all 40 ids to have events) and all 80
  // replies are in.
  auto all_done = [&] {
    int done = 0;
    for (const auto& [id, kinds] : finals()) done += kinds.back() == "done" ? 1 : 0;
    return done == kStreams && *replies == 2 * kStreams;
  };
  // Polls every 50 ms for up to 600 rounds, that is 30 seconds, before the assertion gives up.
  for (int i = 0; i < 600 && !all_done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(all_done()) << "some cancel was lost";
  for (const auto& [id, kinds] : finals()) {
    // Each stream ends exactly once; a /body stream may send its one line first, so there are at
    // most two events per id.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "done"), 1) << id;
    EXPECT_LE(kinds.size(), 2u) << id;  // at most the one line before it
  }
  // Every registration is removed once its stream has ended, whether by a cancel or otherwise.
  stream_registry().entries().with([](auto& e) { EXPECT_TRUE(e.empty()); });
}

TEST_F(LlmCommands, ProviderModelListSteps) {
  // List requests for openai go to the local server, which answers with two ids in unsorted order.
  override_endpoint("openai", server.url(""));
  server.set_handler([](const RecordedRequest&) {
    return Reply::text(200, R"({"data":[{"id":"gpt-b"},{"id":"gpt-a"}]})");
  });
  store_key("openai");
  // ollama gets a key too, to show that a stored key does not help a provider that has no models
  // endpoint.
  store_key("ollama");
  // Surrounding whitespace is trimmed from the provider name before it is looked up.
  auto ids = provider_models(" openai\t");
  ASSERT_TRUE(ids) << ids.error();
  // The ids come back sorted, not in the order the server sent them.
  EXPECT_THAT(*ids, ElementsAre("gpt-a", "gpt-b"));
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer " + std::string(kKey));

  // An unknown name such as "OpenAI" and a provider with no stored key get the same no-key text,
  // naming the provider exactly as given.
  EXPECT_EQ(provider_models("OpenAI"),
            std::unexpected("No OpenAI API key configured. Add one in Settings → API Keys."));
  EXPECT_EQ(provider_models("ollama"), std::unexpected("Provider 'ollama' has no models endpoint."));
  EXPECT_EQ(provider_models("lmstudio"),
            std::unexpected("No lmstudio API key configured. Add one in Settings → API Keys."));
  // The vault's get fails here, and the openai key read returns that failure as its error.
  store->add_fault({EntryOp::get, "", no_storage_access("locked"), 0, false});
  auto failed = provider_models("openai");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), read_secret("openai").error());
  // None of the failing calls sent a request; only the first, successful list reached the server.
  EXPECT_EQ(server.requests().size(), 1u);
}

// The key in a header of its own (Anthropic's x-api-key) is not sent on to
// another origin after a redirect, from the stream or the model list.
TEST_F(LlmCommands, KeyHeadersStayWithTheirOrigin) {
  // Answers every request with a 307 that sends the client to the same target on the other server,
  // which is a different origin.
  TestServer redirecting([&](const RecordedRequest& req) {
    return Reply::redirect_apart(307, server.url(req.target));
  });
  // Pointing the anthropic endpoint at the redirecting server makes the model list follow the same
  // redirect as the stream.
  override_endpoint("anthropic", redirecting.url(""));
  server.set_handler([](const RecordedRequest&) { return Reply::text(200, "{}"); });
  store_key("anthropic");
  ASSERT_TRUE(proxy_stream(register_stream("r"), app, "r", "anthropic", redirecting.url("/v1/messages"),
                           {{"x-api-key", "{{API_KEY}}"}, {"anthropic-version", "2023-06-01"}}, "{}"));
  ASSERT_TRUE(provider_models("anthropic"));
  // The stream and the model list each hit the redirecting server once and the target server once.
  ASSERT_EQ(redirecting.requests().size(), 2u);
  ASSERT_EQ(server.requests().size(), 2u);
  // The first hop carries the key in x-api-key.
  for (const RecordedRequest& r : redirecting.requests()) EXPECT_EQ(r.header("x-api-key"), kKey);
  for (const RecordedRequest& r : server.requests()) {
    // After the redirect the key header is gone, while other headers such as anthropic-version are
    // still sent.
    EXPECT_FALSE(r.header("x-api-key")) << r.target;
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
  }
}

// A server that refuses the request and echoes it back in its error body
// (request line and headers); with `padding`, first that many bytes of its
// own and the key, so that the 300-character cut falls inside the key.
velloran::testing::Handler echoing_refusal(std::size_t padding) {
  // With padding 0 the body is only the request line and the headers; with padding above 0, that
  // many dots and then the key come first.
  return [padding](const RecordedRequest& r) {
    std::string body(padding, '.');
    if (padding > 0) body += std::string(kKey) + "\n";
    body += r.method + " " + r.target + "\n";
    for (const auto& [name, value] : r.headers) body += name + ": " + value + "\n";
    return Reply::text(401, body);
  };
}

// The quoted error bodies never show the stored key, nor the credential made
// of it (each form reads "[redacted]" whole), also where the 300-character
// cut falls inside the key.
TEST_F(LlmCommands, AnEchoedKeyIsHiddenInEveryQuotedErrorBody) {
  const std::string key(kKey);
  // A key is stored for all four providers, and every endpoint points at the one server, which
  // echoes the request back in its refusal.
  for (const char* name : {"openai", "anthropic", "gemini", "bedrock"}) store_key(name);
  for (const char* name : {"openai", "anthropic", "gemini"}) override_endpoint(name, server.url(""));
  // The {region} in each Bedrock endpoint is filled in from the region argument.
  override_endpoint("bedrock", server.url("/{region}"));
  override_endpoint("bedrock-control", server.url("/control/{region}"));
  // Each call uses a fresh app, so the single error event it expects belongs to this call and its
  // text can be returned.
  auto stream_error = [&] {
    RecordingApp stream_app;
    EXPECT_TRUE(proxy_stream(register_stream("echo"), stream_app, "echo", "openai",
                             server.url("/v1/chat?key={{API_KEY}}"),
                             {{"Authorization", "Bearer {{API_KEY}}"}, {"x-key", "k={{API_KEY}};"}}, "{}"));
    const auto events = stream_app.events();
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? std::string() : events[0].json()["data"].get<std::string>();
  };

  server.set_handler(echoing_refusal(0));
  // Indexes 0 to 5 are the openai, anthropic and gemini lists, the Bedrock models and profiles,
  // and then the stream.
  const std::vector<std::string> failures = {
      provider_models("openai").error(),   provider_models("anthropic").error(),  provider_models("gemini").error(),
      bedrock_models("us-east-1").error(), bedrock_profiles("us-east-1").error(), stream_error()};
  for (const std::string& failure : failures) {
    EXPECT_THAT(failure, HasSubstr(" request failed (401 Unauthorized): "));
    EXPECT_THAT(failure, Not(HasSubstr(key)));
  }
  EXPECT_THAT(failures[0], HasSubstr("\nAuthorization: [redacted]\n"));
  EXPECT_THAT(failures[1], HasSubstr("\nx-api-key: [redacted]\n"));
  // gemini sends its key in the query, so that is where it appears in the echoed request line.
  EXPECT_THAT(failures[2], HasSubstr("GET /v1beta/models?key=[redacted]\n"));
  EXPECT_THAT(failures[3], HasSubstr("\nAuthorization: [redacted]\n"));
  EXPECT_THAT(failures[4], HasSubstr("\nAuthorization: [redacted]\n"));
  EXPECT_THAT(failures[5], HasSubstr("POST /v1/chat?key=[redacted]\n"));
  // The x-key value "k={{API_KEY}};" reads "[redacted]" as a whole, not "k=[redacted];".
  EXPECT_THAT(failures[5], HasSubstr("\nAuthorization: [redacted]\nx-key: [redacted]\n"));

  const std::string marker = "[redacted]";
  // The key is replaced before the 300-character cut. With padding 290, the excerpt is 290 dots
  // plus the whole 10-character marker; with 295, it is 295 dots plus "[reda". No part of the key
  // is ever left.
  for (const std::size_t padding : {290, 295}) {
    server.set_handler(echoing_refusal(padding));
    const std::string excerpt = std::string(padding, '.') + marker.substr(0, 300 - padding);
    EXPECT_EQ(provider_models("openai").error(), "openai models request failed (401 Unauthorized): " + excerpt);
    EXPECT_EQ(bedrock_models("us-east-1").error(), "Bedrock models request failed (401 Unauthorized): " + excerpt);
    EXPECT_EQ(stream_error(), "openai request failed (401 Unauthorized): " + excerpt);
  }

  // The lines of a stream that succeeds go out as they came.
  server.set_handler([](const RecordedRequest& r) { return Reply::chunks({"echo " + r.target + "\n"}); });
  ASSERT_TRUE(proxy_stream(register_stream("ok"), app, "ok", "openai", server.url("/v1/chat?key={{API_KEY}}"), {},
                           "{}"));
  EXPECT_EQ(app.events().at(0).json()["data"], "echo /v1/chat?key=" + key);
}

TEST_F(LlmCommands, BedrockListSteps) {
  override_endpoint("bedrock", server.url("/{region}"));
  server.set_handler([](const RecordedRequest&) { return Reply::text(200, R"({"data":[{"id":"m"}]})"); });
  store->record_calls();
  // A region that is blank after trimming, here made only of whitespace characters, is refused
  // before the key is read.
  EXPECT_EQ(bedrock_models(" \t\xe3\x80\x80"), std::unexpected("Choose an AWS region first."));
  EXPECT_EQ(bedrock_profiles(""), std::unexpected("Choose an AWS region first."));
  // Dots and '#' cannot appear in a region label, so this value never reaches the URL.
  EXPECT_EQ(bedrock_models("evil.example#"), std::unexpected("'evil.example#' is not an AWS region."));
  EXPECT_TRUE(store->calls().empty());  // no key read for those
  // A valid region with no stored Bedrock key fails at the key read.
  EXPECT_EQ(bedrock_models("us-east-1"),
            std::unexpected("No Bedrock API key configured. Add one in Settings → API Keys."));
  store_key("bedrock");
  // The region is trimmed before use: the target is the endpoint's {region} template filled in
  // with "us-west-2", followed by "/v1/models".
  auto ids = bedrock_models(" us-west-2 ");
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_THAT(*ids, ElementsAre("m"));
  EXPECT_EQ(server.requests().at(0).target, "/us-west-2/v1/models");
}

}  // namespace
}  // namespace velloran
