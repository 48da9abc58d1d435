#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "commands/dispatch.hpp"
#include "support/invoke.hpp"
#include "util/task_pool.hpp"

#include <fmt/format.h>

namespace velloran {
namespace {

using testing::invoke;

TEST(Dispatch, NamesMatchWholeAndByteForByte) {
  for (const char* name : {"SQL_QUERY", "sql", "sql_query ", " os_version", "os_versio", "os_version\n", ""}) {
    auto r = invoke(name, "{}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json(std::string("Command ") + name + " not found"));
  }
  EXPECT_TRUE(invoke("os_version").ok);
}

TEST(Dispatch, ACommandWithoutItsBodyIsNotFound) {
  using Later = Signature<"not_built_yet", Runs::in_place, Text<"text">>;
  constexpr CommandEntry table[] = {unbound<Later>()};
  Invocation inv = testing::make_invocation("not_built_yet", R"({"text":"x"})", nullptr, [](Outcome) {});
  EXPECT_FALSE(dispatch_in(table, std::move(inv)));
  // Its decoders are there all the same.
  EXPECT_EQ(find_command_in(table, "not_built_yet")->check_arguments(inv), std::nullopt);
}

// A small table of our own, to watch where routines run.
std::atomic<std::thread::id> ran_on;

std::expected<std::string, std::string> echo(const std::string& text) {
  ran_on = std::this_thread::get_id();
  if (text == "fail") return std::unexpected(std::string("it failed"));
  return text;
}

using EchoNow = Signature<"echo_in_place", Runs::in_place, Text<"text">>;
using EchoLater = Signature<"echo_as_a_task", Runs::task, Text<"text">>;
constexpr CommandEntry kTable[] = {bound<EchoNow, &echo>(), bound<EchoLater, &echo>()};

TEST(Dispatch, InPlaceCommandsAnswerInsideTheCallAndTasksOnAWorker) {
  std::optional<Outcome> seen;
  ASSERT_TRUE(dispatch_in(kTable, testing::make_invocation("echo_in_place", R"({"text":"a"})", nullptr,
                                                           [&](Outcome o) { seen = std::move(o); })));
  ASSERT_TRUE(seen.has_value());  // delivered before dispatch returned
  EXPECT_EQ(seen->json, R"("a")");
  EXPECT_EQ(ran_on.load(), std::this_thread::get_id());

  for (const auto& [text, ok, json] : {std::tuple{"b", true, R"("b")"}, std::tuple{"fail", false, R"("it failed")"}}) {
    std::promise<Outcome> later;
    ASSERT_TRUE(dispatch_in(kTable, testing::make_invocation("echo_as_a_task", fmt::format(R"({{"text":"{}"}})", text),
                                                             nullptr, [&](Outcome o) { later.set_value(o); })));
    const Outcome o = later.get_future().get();
    EXPECT_EQ(o.ok, ok);
    EXPECT_EQ(o.json, json);
    EXPECT_NE(ran_on.load(), std::this_thread::get_id());
  }
}

TEST(Dispatch, ATaskDecodesItsArgumentsOnTheWorkerAndRejectsLikeInPlace) {
  ran_on = std::thread::id();
  std::promise<Outcome> later;
  ASSERT_TRUE(dispatch_in(kTable, testing::make_invocation("echo_as_a_task", "{}", nullptr,
                                                           [&](Outcome o) { later.set_value(o); })));
  const Outcome o = later.get_future().get();
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.json,
            R"("invalid args `text` for command `echo_as_a_task`: command echo_as_a_task missing required key text")");
  EXPECT_EQ(ran_on.load(), std::thread::id());  // the body never ran
}

TEST(Dispatch, ManyTasksRunAtOnce) {
  // Tasks that block must not hold up the others: 16 tasks wait for each other.
  constexpr int kTasks = 16;
  std::atomic<int> arrived = 0;
  std::promise<void> all_in;
  auto all = all_in.get_future().share();
  std::vector<std::future<void>> done;
  for (int i = 0; i < kTasks; ++i) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    TaskPool::shared().spawn([&, p, all] {
      if (++arrived == kTasks) all_in.set_value();
      all.wait();
      p->set_value();
    });
  }
  for (auto& f : done) EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace velloran

namespace velloran {
namespace {

std::string breaks_down(const std::string&) { throw std::runtime_error("library threw"); }
using BreaksDown = Signature<"breaks_down_here", Runs::in_place, Text<"text">>;
constexpr CommandEntry kBroken[] = {bound<BreaksDown, &breaks_down>()};

TEST(Dispatch, ABodyThatBreaksDownStillAnswersOnce) {
  int answers = 0;
  Outcome seen;
  dispatch_in(kBroken, testing::make_invocation("breaks_down_here", R"({"text":"x"})", nullptr, [&](Outcome o) {
                ++answers;
                seen = std::move(o);
              }));
  EXPECT_EQ(answers, 1);
  EXPECT_FALSE(seen.ok);
  EXPECT_EQ(seen.json, R"("Command breaks_down_here failed unexpectedly: library threw")");
}

}  // namespace
}  // namespace velloran
