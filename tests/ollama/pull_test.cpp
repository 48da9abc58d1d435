/*
 * Tests the Ollama model pull against a local TestServer. The areas covered are turning each
 * streamed JSON line into progress text, splitting lines across network pieces, repairing UTF-8,
 * HTTP and in-stream failures, silence bounds, and cancellation through the pull registry. Most
 * cases go through the `pull` helper below. It registers an id, runs run_pull and returns the
 * recorded "ollama-event" stream as strings such as "progress:a", "error:…" or "done". A
 * registration has to be made and watched before the pull runs. Each test ends by checking the
 * registry is empty, which shows the pull removed its entry whether it finished, failed or was
 * cancelled.
 */
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/catalogue.hpp"
#include "ollama/ollama_pull.hpp"
#include "support/invoke.hpp"
#include "support/recording_app.hpp"
#include "support/test_server.hpp"

namespace velloran {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using velloran::testing::kForever;
using velloran::testing::RecordedRequest;
using velloran::testing::RecordingApp;
using velloran::testing::Reply;
using velloran::testing::TestServer;
using namespace std::chrono_literals;

// The percentage is truncated and runs past 100 unchanged (250%), and a huge completed count
// prints as 4294967295%. A zero, missing or null count leaves only the status. A missing status
// leaves an empty name before the space. Negative, fractional or string counts, a non-string
// status, a repeated key, a non-object and an unparsable line all reject the line.
TEST(PullProgress, Text) {
  struct Case {
    std::string line;
    std::optional<std::string> text;  // none: the line is skipped
  };
  const Case cases[] = {
      {R"({"status":"pulling abc","completed":29,"total":100})", "pulling abc 28%"},  // 29/100*100 < 29
      {R"({"status":"pulling manifest"})", "pulling manifest"},
      {R"({"status":"x","completed":5,"total":0})", "x"},
      {R"({"status":"x","completed":5})", "x"},
      {R"({"status":"x","completed":null,"total":10})", "x"},
      {R"({"status":"x","completed":250,"total":100})", "x 250%"},
      {R"({"completed":1,"total":2})", " 50%"},
      {R"({"status":"x","completed":18446744073709551615,"total":1})", "x 4294967295%"},
      {R"({"status":"success","digest":"sha256:1","other":[1,{}]})", "success"},
      {"{}", ""},
      {"{\"status\":\"x\"}\r", "x"},
      {R"({"status":"x","completed":-1,"total":10})", std::nullopt},
      {R"({"status":"x","completed":1.5,"total":10})", std::nullopt},
      {R"({"status":"x","completed":1,"total":"10"})", std::nullopt},
      {R"({"status":null})", std::nullopt},
      {R"({"status":7})", std::nullopt},
      {R"({"status":"a","status":"b"})", std::nullopt},
      {R"(["status"])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto progress = parse_pull_progress(c.line);
    // Presence is asserted first so that *c.text is read only when both sides agree there is text.
    ASSERT_EQ(progress.has_value(), c.text.has_value()) << c.line;
    if (progress) {
      EXPECT_EQ(pull_progress_text(*progress), *c.text) << c.line;
    }
  }
}

// Pulls from a server that answers with `reply`; the events of "req".
std::vector<std::string> pull(const Reply& reply, std::expected<Unit, std::string>* result = nullptr,
                              PullBounds bounds = {}) {
  // Every request gets the same reply, which the lambda holds by value.
  TestServer server([reply](const RecordedRequest&) { return reply; });
  RecordingApp app;
  auto registration = register_pull("req");
  // The registration has to be watched before run_pull takes it over by move.
  EXPECT_TRUE(registration.watch());
  auto r = run_pull(app, "req", "llama3", server.url(""), std::move(registration), bounds);
  if (result) *result = r;
  // Once run_pull has returned, no id may be left in the registry.
  pull_registry().entries().with([](auto& e) { EXPECT_TRUE(e.empty()); });
  return app.stream_events("ollama-event", "req");
}

TEST(OllamaPull, SendsTheModelName) {
  TestServer server([](const RecordedRequest&) { return Reply::text(200, ""); });
  RecordingApp app;
  // A plain 200 with an empty body still counts as a finished pull and ends with a single done
  // event.
  EXPECT_TRUE(ollama_pull(register_pull("r"), app, "r", "library/qwen:0.5b \"q\"", server.url("")));
  const RecordedRequest got = server.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/api/pull");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  // The model name goes verbatim into a JSON body, with its inner quotes escaped.
  EXPECT_EQ(got.body, R"({"name":"library/qwen:0.5b \"q\""})");
  EXPECT_THAT(app.stream_events("ollama-event", "r"), ElementsAre("done"));
}

TEST(OllamaPull, LinesInPieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> events;
  };
  const std::string a = R"({"status":"a"})";
  const Case cases[] = {
      // Two lines in one piece, a line split across pieces, empty and foreign lines skipped.
      {{a + "\n" + a + "\n"}, {"progress:a", "progress:a", "done"}},
      {{R"({"status":"pul)", R"(ling","completed":1,"total":4})", "\n"}, {"progress:pulling 25%", "done"}},
      {{"\n\r\nnot json\n[]\n", a + "\r\n"}, {"progress:a", "done"}},
      // No final line feed: the last line is dropped.
      {{a + "\n" + R"({"status":"b"})"}, {"progress:a", "done"}},
      {{}, {"done"}},
      // A character split between pieces arrives whole; really invalid bytes become U+FFFD.
      {{"{\"status\":\"caf\xc3", "\xa9 \xf0\x9f\x98", "\x80\"}\n"}, {"progress:caf\xc3\xa9 \xf0\x9f\x98\x80", "done"}},
      {{"{\"status\":\"a\xff\"}\n"}, {"progress:a\xef\xbf\xbd", "done"}},
  };
  for (const Case& c : cases) {
    // Each piece list is replayed twice, with 10 ms between pieces and with no delay, so the
    // parsed lines cannot depend on timing.
    for (Reply reply : {Reply::chunks(c.pieces, 10ms), Reply::chunks(c.pieces)}) {
      // The reply is framed until the connection closes, so the body ends only when the server
      // hangs up.
      reply.framing = Reply::Framing::until_close;
      EXPECT_EQ(pull(reply), c.events) << ::testing::PrintToString(c.pieces);
    }
  }
}

// With max_line at 100, the 500-character status line is dropped whole even though it spans two
// pieces. Reading picks up again at the next line feed, so "ok" still arrives.
TEST(OllamaPull, OverlongLinesAreSkipped) {
  PullBounds bounds;
  bounds.max_line = 100;
  const std::string huge = R"({"status":")" + std::string(500, 'x') + "\"}";
  EXPECT_THAT(pull(Reply::chunks({huge.substr(0, 250), huge.substr(250) + "\n{\"status\":\"ok\"}\n"}), nullptr, bounds),
              ElementsAre("progress:ok", "done"));
}

TEST(OllamaPull, Failures) {
  std::expected<Unit, std::string> r;
  // For a bad HTTP status, the event carries only the status text and not the server's JSON error
  // body.
  EXPECT_THAT(pull(Reply::text(404, R"({"error":"no such model"})"), &r), ElementsAre("error:HTTP 404 Not Found"));
  EXPECT_EQ(r, std::unexpected("Pull failed: HTTP 404 Not Found"));
  // A code with no known reason phrase is shown as "<unknown status code>".
  EXPECT_THAT(pull(Reply::text(599, ""), &r), ElementsAre("error:HTTP 599 <unknown status code>"));
  EXPECT_EQ(r, std::unexpected("Pull failed: HTTP 599 <unknown status code>"));

  Reply broken = Reply::chunks({"{\"status\":\"a\"}\n{\"sta"});
  // A cut end breaks the connection in the middle of the second line. The complete first line is
  // still reported, then a stream error.
  broken.end = Reply::End::cut;
  const auto events = pull(broken, &r);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "progress:a");
  EXPECT_THAT(events[1], StartsWith("error:Stream error: "));
  // substr(6) strips "error:", so the returned error must equal the event's text exactly.
  EXPECT_EQ(r, std::unexpected(events[1].substr(6)));

  // The server reports a failure in the stream itself, after a 200.
  EXPECT_THAT(pull(Reply::chunks(
                       {"{\"status\":\"pulling manifest\"}\n{\"error\":\"pull model manifest: file does not exist\"}\n",
                        "{\"status\":\"never\"}\n"}),
                   &r),
              ElementsAre("progress:pulling manifest", "error:pull model manifest: file does not exist"));
  // An "error" line inside a 200 stream ends the pull there, so the later "never" line is not
  // reported. The result adds the "Pull failed: " prefix that the event lacks.
  EXPECT_EQ(r, std::unexpected("Pull failed: pull model manifest: file does not exist"));
}

TEST(OllamaPull, UnreachableOrUnusableAddress) {
  std::uint16_t port;
  {
    // The server is destroyed at the end of this block, so its port should refuse connections.
    TestServer gone;
    port = gone.port();
  }
  // The bases are a closed port, an empty string, text with no scheme and a 100,000-character
  // host. Each one fails before any progress and yields exactly one error event, matching the
  // returned error.
  for (const std::string& base : {"http://127.0.0.1:" + std::to_string(port), std::string(""), std::string("no scheme"),
                                  "http://" + std::string(100'000, 'a')}) {
    RecordingApp app;
    auto r = ollama_pull(register_pull("u"), app, "u", "m", base);
    ASSERT_FALSE(r) << base.substr(0, 30);
    EXPECT_THAT(r.error(), StartsWith("Pull request failed: "));
    EXPECT_THAT(app.stream_events("ollama-event", "u"), ElementsAre("error:" + r.error()));
  }
  pull_registry().entries().with([](auto& e) { EXPECT_TRUE(e.empty()); });
}

// The silence bound covers both stages. A body that stops after one line gives a stream error,
// while a head that never comes gives the "Pull request failed" form.
TEST(OllamaPull, ASilentBodyEndsWithAnErrorOnceItsBoundHasPassed) {
  Reply silent = Reply::chunks({"{\"status\":\"a\"}\n"});
  silent.end = Reply::End::silent;
  PullBounds bounds;
  bounds.silence = 300ms;
  std::expected<Unit, std::string> r;
  EXPECT_THAT(pull(silent, &r, bounds),
              ElementsAre("progress:a", StartsWith("error:Stream error: Operation timed out")));
  Reply no_head = Reply::text(200, "");
  no_head.head_delay = kForever;
  EXPECT_THAT(pull(no_head, &r, bounds), ElementsAre(StartsWith("error:Pull request failed: Operation timed out")));
}

// A pull on its own thread.
struct RunningPull {
  // The async future runs registration and pull on their own thread. The app is captured by
  // reference, so it has to outlive the call. A future from std::async also blocks in its
  // destructor until the pull returns.
  RunningPull(RecordingApp& app, std::string id, std::string base) {
    call = std::async(std::launch::async,
                      [&app, id, base] { return ollama_pull(register_pull(id), app, id, "m", base); });
  }
  std::future<std::expected<Unit, std::string>> call;
};

// The three stages are no head at all, a body that goes silent after one line, and 10,000 lines
// arriving 5 ms apart.
TEST(OllamaPull, CancelAtEachStage) {
  Reply no_head = Reply::text(500, "never seen");
  no_head.head_delay = kForever;
  Reply silent = Reply::chunks({"{\"status\":\"a\"}\n"});
  silent.end = Reply::End::silent;
  Reply flowing = Reply::chunks(std::vector<std::string>(10'000, "{\"status\":\"a\"}\n"), 5ms);
  struct Case {
    const char* name;
    Reply reply;
    bool wait_for_progress;
  };
  for (const Case& c : {Case{"before the answer", no_head, false}, Case{"silent body", silent, true},
                        Case{"while pieces come", flowing, true}}) {
    TestServer server([&](const RecordedRequest&) { return c.reply; });
    RecordingApp app;
    RunningPull p(app, "c", server.url(""));
    // The test waits for the request, and for a progress event when a body is sent, so that the
    // cancel lands in the intended stage.
    ASSERT_TRUE(server.wait_for_requests(1));
    if (c.wait_for_progress) {
      ASSERT_TRUE(app.wait_for([](const auto& e) { return e.json()["kind"] == "progress"; }));
    }
    EXPECT_TRUE(ollama_cancel_pull("c"));
    // The 10 s wait makes a lost cancel fail the test rather than hang it.
    ASSERT_EQ(p.call.wait_for(10s), std::future_status::ready) << c.name;
    // A cancelled pull returns success, not an error.
    EXPECT_TRUE(p.call.get()) << c.name;
    auto events = app.stream_events("ollama-event", "c");
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], "progress:Cancelled.") << c.name;
    EXPECT_EQ(events.back(), "done") << c.name;
    // The connection is closed without reading the rest of the reply.
    EXPECT_TRUE(server.wait_for_client_closes(1)) << c.name;  // the rest is not read
    pull_registry().entries().with([](auto& e) { EXPECT_TRUE(e.empty()); });
  }
}

TEST(OllamaPull, CancelOfAnUnknownOrFinishedPullDoesNothing) {
  EXPECT_THAT(pull(Reply::chunks({"{\"status\":\"a\"}\n"})), ElementsAre("progress:a", "done"));
  // Cancelling a pull that has already finished is a success that does nothing, as is cancelling
  // an id that was never registered.
  EXPECT_TRUE(ollama_cancel_pull("req"));
  EXPECT_TRUE(ollama_cancel_pull("never-registered"));
  auto r = velloran::testing::invoke("ollama_cancel_pull", R"({"requestId":"nobody"})");
  EXPECT_TRUE(r.ok);
  // Through the command layer, the cancel replies with a JSON null.
  EXPECT_EQ(r.value, nullptr);
  pull_registry().entries().with([](auto& e) { EXPECT_TRUE(e.empty()); });
}

TEST(OllamaPull, RegisteredBeforeItRunsACancelStillWins) {
  // The registration step alone, as a caller that registers on arrival does.
  TestServer server([](const RecordedRequest&) { return Reply::chunks({"{\"status\":\"a\"}\n"}); });
  RecordingApp app;
  auto registration = register_pull("early");
  ASSERT_TRUE(registration.watch());
  // The cancel arrives after registration but before run_pull. run_pull still honours it, emits no
  // "progress:a", and reports only Cancelled and done.
  EXPECT_TRUE(ollama_cancel_pull("early"));
  EXPECT_TRUE(run_pull(app, "early", "m", server.url(""), std::move(registration)));
  EXPECT_THAT(app.stream_events("ollama-event", "early"), ElementsAre("progress:Cancelled.", "done"));
}

// A Stop pressed at once, through the dispatcher: the cancel comes right
// behind the pull's call, mostly before its task has started, and ends it
// every time. The server never finishes: no answer at all, or one progress
// line and then silence.
TEST(OllamaPull, ACancelRightAfterTheCallAlwaysStopsThePull) {
  TestServer silent([](const RecordedRequest& r) {
    Reply reply = Reply::chunks({"{\"status\":\"pulling\"}\n"});
    // Models named "head" never get a response head. All other models get one progress line and
    // then silence, so no pull can end by itself.
    if (r.body.find("\"head\"") != std::string::npos) reply.head_delay = kForever;
    reply.end = Reply::End::silent;
    return reply;
  });
  auto app = std::make_shared<RecordingApp>();
  // The counter and app are shared pointers so that the dispatcher's callbacks keep their own
  // reference to them.
  auto replies = std::make_shared<std::atomic<int>>(0);
  constexpr int kPulls = 40;
  for (int i = 0; i < kPulls; ++i) {
    const std::string id = fmt::format("stop-{}", i);
    // Odd i uses "head" and even i uses "body", which splits the 40 pulls evenly between the two
    // stages.
    const Json pull = {{"requestId", id}, {"model", i % 2 ? "head" : "body"}, {"baseUrl", silent.url("")}};
    // The cancel is dispatched right after its pull, so it often arrives before the pull's task
    // has started.
    for (const auto& [command, args] :
         {std::pair{"ollama_pull", pull}, std::pair{"ollama_cancel_pull", Json{{"requestId", id}}}}) {
      ASSERT_TRUE(dispatch_command(velloran::testing::make_invocation(command, args.dump(), app, [replies](Outcome o) {
        EXPECT_EQ(o.json, "null");
        ++*replies;
      })));
    }
  }
  auto kinds_by_id = [&] {
    std::map<std::string, std::vector<std::string>> by_id;
    for (const auto& e : app->events()) {
      by_id[e.json()["requestId"].get<std::string>()].push_back(e.json()["kind"].get<std::string>());
    }
    return by_id;
  };
  auto all_done = [&] {
    int done = 0;
    for (const auto& [id, kinds] : kinds_by_id()) done += kinds.back() == "done" ? 1 : 0;
    // Every id's last event must be done, and all 80 commands (two per pull) must have replied.
    return done == kPulls && *replies == 2 * kPulls;
  };
  // This polls for up to 600 × 50 ms = 30 s before declaring a cancel lost.
  for (int i = 0; i < 600 && !all_done(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(all_done()) << "some cancel was lost";
  for (int i = 0; i < kPulls; ++i) {
    const std::string id = fmt::format("stop-{}", i);
    const auto events = app->stream_events("ollama-event", id);
    // Exactly one done per id shows that a cancel racing the start does not end the pull twice.
    EXPECT_EQ(std::count(events.begin(), events.end(), "done"), 1) << id;
    ASSERT_GE(events.size(), 2u) << id;
    EXPECT_EQ(events[events.size() - 2], "progress:Cancelled.") << id;
  }
  pull_registry().entries().with([](auto& e) { EXPECT_TRUE(e.empty()); });
}

TEST(OllamaPull, ASecondPullTakesOverItsId) {
  TestServer server([](const RecordedRequest& req) {
    Reply r = Reply::chunks({"{\"status\":\"a\"}\n", "{\"status\":\"b\"}\n", "{\"status\":\"c\"}\n"}, 300ms);
    if (req.body.find("second") != std::string::npos) r.end = Reply::End::silent;
    return r;
  });
  RecordingApp first_app, second_app;
  auto first = std::async(std::launch::async, [&] {
    // Both pulls register the same id, "same". The later registration takes over the entry, so the
    // cancel below reaches only the second pull.
    return ollama_pull(register_pull("same"), first_app, "same", "first", server.url(""));
  });
  ASSERT_TRUE(first_app.wait_for([](const auto& e) { return e.json()["kind"] == "progress"; }));
  auto second = std::async(std::launch::async, [&] {
    return ollama_pull(register_pull("same"), second_app, "same", "second", server.url(""));
  });
  ASSERT_TRUE(server.wait_for_requests(2));

  EXPECT_TRUE(ollama_cancel_pull("same"));  // reaches the second pull only
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second_app.stream_events("ollama-event", "same").back(), "done");
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  // The first pull is not touched by the cancel and finishes its whole stream.
  EXPECT_THAT(first_app.stream_events("ollama-event", "same"),
              ElementsAre("progress:a", "progress:b", "progress:c", "done"));
  pull_registry().entries().with([](auto& e) { EXPECT_TRUE(e.empty()); });
}

TEST(OllamaPull, PoisonedRegistry) {
  // EXPECT_EXIT runs the block in a child process, so the poisoned registry does not leak into
  // other tests. Throwing inside entries().with poisons the registry. Afterwards both pull and
  // cancel must fail with "Pull registry poisoned." and emit nothing, and the exit code carries
  // the combined result.
  EXPECT_EXIT(
      {
        pull_registry().entries().with([](auto&) { throw std::runtime_error("poison"); });
        RecordingApp app;
        auto r = ollama_pull(register_pull("p"), app, "p", "m", "http://127.0.0.1:1");
        auto c = ollama_cancel_pull("p");
        std::exit(!r && r.error() == "Pull registry poisoned." && !c && c.error() == "Pull registry poisoned." &&
                          app.events().empty()
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velloran
