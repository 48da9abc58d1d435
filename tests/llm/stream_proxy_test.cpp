/*
 * Drives stream_to_events against a local TestServer and reads back the llm-stream-event events it
 * emits through a RecordingApp, each rendered as kind or kind:data. The tests cover how the
 * request is forwarded and how body bytes are cut into lines. They also cover how non-success
 * statuses and transport failures become a single error event. The rest show how cancel_llm_stream
 * and the stream registry behave with running, finished and replaced streams. A stream is
 * registered with register_stream under its id before stream_to_events runs, cancels find it by
 * that id, and once the stream returns its entry is expected to be gone.
 */
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/llm_proxy.hpp"
#include "support/recording_app.hpp"
#include "support/test_server.hpp"

namespace velloran {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velloran::testing::kForever;
using velloran::testing::RecordedRequest;
using velloran::testing::RecordingApp;
using velloran::testing::Reply;
using velloran::testing::TestServer;
using namespace std::chrono_literals;

// Events of one request id in arrival order, in the kind or kind:data form the expectations
// compare against.
std::vector<std::string> events_of(const RecordingApp& app, std::string_view request_id) {
  return app.stream_events("llm-stream-event", request_id);
}

// True once a done or error event for the id has been recorded, since a stream sends one of them
// as its last event.
bool final_event_sent(const RecordingApp& app, std::string_view request_id) {
  return app.wait_for([&](const auto& e) {
    const Json j = e.json();
    return j["requestId"] == request_id && (j["kind"] == "done" || j["kind"] == "error");
  });
}

// Runs one stream to its end on the calling thread against a server that gives every request the
// same reply. The call itself must succeed even when the stream ends in an error event, because
// failures are reported as events, not as the return value.
std::vector<std::string> stream(const Reply& reply, std::string provider = "openai") {
  TestServer server([reply](const RecordedRequest&) { return reply; });
  RecordingApp app;
  auto r = stream_to_events(app, register_stream("req-1"), "req-1", provider,
                            http::Request("POST", server.url("/v1/chat")));
  EXPECT_TRUE(r);
  return events_of(app, "req-1");
}

TEST(StreamProxy, SendsTheRequestAsGiven) {
  TestServer server([](const RecordedRequest&) { return Reply::text(200, ""); });
  RecordingApp app;
  http::Request req("POST", server.url("/v1/messages?beta=true"));
  req.headers = {{"Content-Type", "application/json"}, {"x-api-key", "k"}};
  req.body = R"({"stream":true,"key":"{{API_KEY}}"})";
  ASSERT_TRUE(stream_to_events(app, register_stream("req-1"), "req-1", "anthropic", std::move(req)));
  const RecordedRequest got = server.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/messages?beta=true");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.header("Accept"), "*/*");
  EXPECT_EQ(got.body, R"({"stream":true,"key":"{{API_KEY}}"})");
  // An empty 200 body yields no line, only the closing done.
  EXPECT_THAT(events_of(app, "req-1"), ElementsAre("done"));
}

TEST(StreamProxy, LineRules) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> events;
  };
  // Lines split on LF, with a trailing CR dropped, and blank or white-space-only lines are
  // skipped. Trailing white space is trimmed, while leading white space stays except on an
  // unterminated last line, so "  x  " without a newline becomes "x". Pieces are joined before
  // splitting, so a JSON object cut across two chunks arrives as one line.
  const Case cases[] = {
      {{"a\r\n\r\nb"}, {"line:a", "line:b", "done"}},
      {{"  x  \n"}, {"line:  x", "done"}},
      {{"  x  "}, {"line:x", "done"}},
      {{}, {"done"}},
      {{"\n \n\t\r\n"}, {"done"}},
      {{"data: {\"a\"", ":1}\n\ndata: [DONE]\n"}, {"line:data: {\"a\":1}", "line:data: [DONE]", "done"}},
      // Unicode white space goes at a line's end too (U+3000, U+00A0).
      {{"x\xe3\x80\x80\xc2\xa0\n"}, {"line:x", "done"}},
      // Characters split between pieces arrive whole: é, 😀, 中.
      {{"caf\xc3", "\xa9 \xf0\x9f", "\x98\x80\n\xe4", "\xb8\xad"},
       {"line:caf\xc3\xa9 \xf0\x9f\x98\x80", "line:\xe4\xb8\xad", "done"}},
      // Only really invalid bytes become U+FFFD, the incomplete end included.
      {{"a\xff\n", "b\xe4\xb8"}, {"line:a\xef\xbf\xbd", "line:b\xef\xbf\xbd", "done"}},
  };
  for (const Case& c : cases) {
    // The pieces go out 10 ms apart, so a line or a character split between them really reaches
    // the proxy in separate parts.
    Reply reply = Reply::chunks(c.pieces, 10ms);
    EXPECT_EQ(stream(reply), c.events) << ::testing::PrintToString(c.pieces);
  }
}

// A status outside success gives one error event with the provider, code, reason and a body
// excerpt of 300 characters, not bytes. For example, 1000 'e' keep 300 bytes, while 301 four-byte
// characters keep 300 of them, which is 1200 bytes. A 502 whose body is cut off gives an empty
// excerpt, and a 302 counts as a failure too.
TEST(StreamProxy, StatusOutsideSuccess) {
  const std::string long_text(1000, 'e');
  EXPECT_THAT(stream(Reply::text(401, long_text)),
              ElementsAre("error:openai request failed (401 Unauthorized): " + long_text.substr(0, 300)));
  std::string wide;
  for (int i = 0; i < 301; ++i) wide += "\xf0\x9f\x98\x80";
  EXPECT_THAT(stream(Reply::text(429, wide), "anthropic"),
              ElementsAre("error:anthropic request failed (429 Too Many Requests): " + wide.substr(0, 1200)));
  Reply cut = Reply::text(502, "partial");
  cut.end = Reply::End::cut;
  EXPECT_THAT(stream(cut), ElementsAre("error:openai request failed (502 Bad Gateway): "));
  EXPECT_THAT(stream(Reply::text(302, "")), ElementsAre("error:openai request failed (302 Found): "));
}

// A failed connection, an unsendable header and a body cut mid-stream each end in one error event,
// while stream_to_events itself still returns success.
TEST(StreamProxy, TransportFailures) {
  std::uint16_t port;
  {
    // The server is created and destroyed at once, leaving a port with nothing listening on it, so
    // the connection fails.
    TestServer gone;
    port = gone.port();
  }
  RecordingApp app;
  const std::string key = "sk-test-not-a-real-key";
  ASSERT_TRUE(stream_to_events(app, register_stream("r"), "r", "openai",
                               http::Request("POST", "http://127.0.0.1:" + std::to_string(port) + "/?k=" + key)));
  auto events = events_of(app, "r");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0], StartsWith("error:Request failed: "));
  // The error text must not echo the request URL, because its query carries a key.
  EXPECT_THAT(events[0], ::testing::Not(HasSubstr(key)));

  // An invalid header value is a failed send, not a rejection.
  http::Request bad("POST", "http://127.0.0.1:1/");
  bad.headers = {{"Authorization", "Bearer a\nb"}};
  ASSERT_TRUE(stream_to_events(app, register_stream("h"), "h", "openai", std::move(bad)));
  EXPECT_THAT(events_of(app, "h"), ElementsAre(StartsWith("error:Request failed: ")));

  Reply cut = Reply::chunks({"one\ntw"});
  cut.end = Reply::End::cut;
  // The complete line "one" is delivered before the cut, and the partial "tw" is dropped rather
  // than flushed as a line.
  EXPECT_THAT(stream(cut), ElementsAre("line:one", StartsWith("error:Stream interrupted: ")));
}

// A stream runs on its own thread; returns once it has been registered.
struct RunningStream {
  // app is captured by reference, and id and url by value. The std::async future blocks in its
  // destructor until the stream returns, and each test declares its app before the RunningStream,
  // so the app outlives the stream.
  RunningStream(RecordingApp& app, std::string id, std::string url) {
    call = std::async(std::launch::async, [&app, id, url] {
      return stream_to_events(app, register_stream(id), id, "openai", http::Request("POST", url));
    });
  }
  // Result of stream_to_events, waited on with a timeout before it is read.
  std::future<std::expected<Unit, std::string>> call;
};

// A cancel while the server keeps the connection open after one line ends the stream with done,
// not an error. It also closes the connection and removes the registry entry.
TEST(StreamProxy, CancelWhileTheBodyIsSilent) {
  TestServer server([](const RecordedRequest&) {
    Reply r = Reply::chunks({"data: 1\n"});
    r.end = Reply::End::silent;
    return r;
  });
  RecordingApp app;
  RunningStream s(app, "req-c", server.url());
  // The first line event shows the worker has registered the stream and is reading the body, so
  // the cancel has an entry to find.
  ASSERT_TRUE(app.wait_for([](const auto& e) { return e.json()["kind"] == "line"; }));
  cancel_llm_stream("req-c");
  ASSERT_EQ(s.call.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(s.call.get());
  EXPECT_THAT(events_of(app, "req-c"), ElementsAre("line:data: 1", "done"));
  EXPECT_TRUE(server.wait_for_client_closes(1));  // the connection is dropped
  // with runs the callback on the registry's entries, which must be empty once the stream has
  // returned.
  stream_registry().entries().with([](auto& e) { EXPECT_TRUE(e.empty()); });
}

// Cancelling before any response head arrives also ends with done, and the delayed 401 never turns
// into an error event.
TEST(StreamProxy, CancelBeforeTheHead) {
  TestServer server([](const RecordedRequest&) {
    Reply r = Reply::text(401, "never seen");
    r.head_delay = kForever;
    return r;
  });
  RecordingApp app;
  RunningStream s(app, "req-h", server.url());
  // The request reaching the server shows the worker has already registered the stream.
  ASSERT_TRUE(server.wait_for_requests(1));
  cancel_llm_stream("req-h");
  ASSERT_EQ(s.call.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(events_of(app, "req-h"), ElementsAre("done"));
}

// Cancelling an id whose stream has finished, or one never registered, emits nothing and leaves
// the registry empty.
TEST(StreamProxy, CancelAfterTheEndChangesNothing) {
  EXPECT_THAT(stream(Reply::chunks({"x\n"})), ElementsAre("line:x", "done"));
  cancel_llm_stream("req-1");
  cancel_llm_stream("never-registered");
  stream_registry().entries().with([](auto& e) { EXPECT_TRUE(e.empty()); });
}

TEST(StreamProxy, ReplacedEntryStreamsOnToItsOwnEnd) {
  // The first stream's body ends once its pieces are out; the second one's never does.
  TestServer server([](const RecordedRequest& req) {
    Reply r = Reply::chunks({"a\n", "b\n", "c\n"}, 300ms);
    if (req.target == "/second") r.end = Reply::End::silent;
    return r;
  });
  RecordingApp first_app, second_app;
  RunningStream first(first_app, "same", server.url("/first"));
  ASSERT_TRUE(first_app.wait_for([](const auto& e) { return e.json()["kind"] == "line"; }));
  RunningStream second(second_app, "same", server.url("/second"));
  ASSERT_TRUE(server.wait_for_requests(2));  // the second one has registered

  cancel_llm_stream("same");  // reaches the second stream only
  ASSERT_TRUE(final_event_sent(second_app, "same"));
  // The cancelled second stream ends with done, whatever lines it received before.
  EXPECT_EQ(events_of(second_app, "same").back(), "done");
  ASSERT_EQ(first.call.wait_for(10s), std::future_status::ready);
  EXPECT_THAT(events_of(first_app, "same"), ElementsAre("line:a", "line:b", "line:c", "done"));
}

// A peer that never sends a line feed ends the stream instead of filling
// memory; the rest of the body is not read.
TEST(StreamProxy, OverlongLineEndsTheStream) {
  TestServer server([](const RecordedRequest&) {
    Reply r = Reply::chunks({"data: " + std::string(64 * 1024, 'a')});
    // 8388608 / 65536 gives 128 pieces to reach the limit, and the extra 1024 make 1152 pieces of
    // about 72 MiB. That is far more than the server can write ahead, so the expectation shows the
    // proxy stopped reading.
    r.repeat = kMaxStreamLineBytes / (64 * 1024) + 1024;  // more than socket buffers hold
    return r;
  });
  RecordingApp app;
  ASSERT_TRUE(stream_to_events(app, register_stream("long"), "long", "openai", http::Request("POST", server.url())));
  EXPECT_THAT(events_of(app, "long"),
              ElementsAre("error:Stream interrupted: a line of the response is longer than 8388608 bytes"));
  // The proxy closes the connection instead of draining the rest of the body.
  EXPECT_TRUE(server.wait_for_client_closes(1));
}

// An error body is read only as far as its excerpt needs: the server here
// sends more and then nothing, and the error still comes at once.
TEST(StreamProxy, ErrorBodyIsReadOnlyForTheExcerpt) {
  // Each é is two bytes, so 1000 of them are 2000 bytes and the 300-character excerpt is the first
  // 600 bytes.
  std::string wide;
  for (int i = 0; i < 1000; ++i) wide += "\xc3\xa9";  // é
  TestServer server([wide](const RecordedRequest&) {
    Reply r = Reply::text(401, wide);
    r.end = Reply::End::silent;
    return r;
  });
  RecordingApp app;
  RunningStream s(app, "err", server.url());
  const bool ended = s.call.wait_for(10s) == std::future_status::ready;
  // Cancelling before the assertion lets a stuck stream end, so the future's destructor does not
  // block the failing test.
  if (!ended) cancel_llm_stream("err");
  ASSERT_TRUE(ended);
  EXPECT_THAT(events_of(app, "err"),
              ElementsAre("error:openai request failed (401 Unauthorized): " + wide.substr(0, 600)));
}

// A callback that throws inside entries().with poisons the registry. After that, stream_to_events
// fails with "Stream registry poisoned." and emits nothing, and cancel does nothing. The test runs
// in an EXPECT_EXIT child because the poison stays for the rest of the process, and exit code 0
// means every condition held.
TEST(StreamProxy, PoisonedRegistrySendsNothing) {
  EXPECT_EXIT(
      {
        stream_registry().entries().with([](auto&) { throw std::runtime_error("poison"); });
        RecordingApp app;
        auto r = stream_to_events(app, register_stream("p"), "p", "openai",
                                  http::Request("POST", "http://127.0.0.1:1/"));
        cancel_llm_stream("p");  // ignored
        std::exit(!r && r.error() == "Stream registry poisoned." && app.events().empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velloran
