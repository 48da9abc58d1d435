#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "commands/call_order.hpp"
#include "commands/dispatch.hpp"
#include "support/invoke.hpp"
#include "util/task_pool.hpp"

#include <fmt/format.h>

namespace velloran {
namespace {

using testing::invoke;
using namespace std::chrono_literals;

TEST(Dispatch, NamesMatchWholeAndByteForByte) {
  for (const char* name : {"SQL_QUERY", "sql", "sql_query ", " os_version", "os_versio", "os_version\n", ""}) {
    auto r = invoke(name, "{}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, Json(std::string("Command ") + name + " not found"));
  }
  EXPECT_TRUE(invoke("os_version").ok);
}

TEST(Dispatch, ACommandWithoutItsBodyIsNotFound) {
  using Later = Signature<"not_built_yet", Runs::in_place, touches_nothing, Text<"text">>;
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

using EchoNow = Signature<"echo_in_place", Runs::in_place, touches_nothing, Text<"text">>;
using EchoLater = Signature<"echo_as_a_task", Runs::task, touches_nothing, Text<"text">>;
using EchoAtOnce = Signature<"echo_at_once", Runs::at_once, writes(Shared::pulls), Text<"text">>;
constexpr CommandEntry kTable[] = {bound<EchoNow, &echo>(), bound<EchoLater, &echo>(), bound<EchoAtOnce, &echo>()};

Outcome call_and_wait(std::span<const CommandEntry> table, const std::string& command, const std::string& args) {
  std::promise<Outcome> answer;
  auto got = answer.get_future();
  EXPECT_TRUE(dispatch_in(table, testing::make_invocation(command, args, nullptr,
                                                          [&](Outcome o) { answer.set_value(std::move(o)); })));
  EXPECT_EQ(got.wait_for(10s), std::future_status::ready) << command;
  return got.get();
}

TEST(Dispatch, CommandsRunOffTheThreadThatReceivesTheCalls) {
  for (const char* command : {"echo_in_place", "echo_as_a_task"}) {
    for (const auto& [text, ok, json] :
         {std::tuple{"b", true, R"("b")"}, std::tuple{"fail", false, R"("it failed")"}}) {
      ran_on = std::this_thread::get_id();
      const Outcome o = call_and_wait(kTable, command, fmt::format(R"({{"text":"{}"}})", text));
      EXPECT_EQ(o.ok, ok);
      EXPECT_EQ(o.json, json);
      EXPECT_NE(ran_on.load(), std::this_thread::get_id()) << command;
    }
  }
}

// A command that cannot wait runs where its call arrives, answered before
// the dispatch returns; behind a call that holds what it touches, it runs on
// the worker that ends that call.
TEST(Dispatch, ACommandThatCannotWaitRunsWhereItsCallArrivesWhenNothingHoldsIt) {
  ran_on = std::thread::id();
  std::optional<Outcome> answered;
  ASSERT_TRUE(dispatch_in(kTable, testing::make_invocation("echo_at_once", R"({"text":"now"})", nullptr,
                                                           [&](Outcome o) { answered = std::move(o); })));
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->json, R"("now")");
  EXPECT_EQ(ran_on.load(), std::this_thread::get_id());

  std::promise<void> release;
  std::promise<void> holding;
  CallOrder::shared().post(CallStep{writes(Shared::pulls), [&] {
                                      holding.set_value();
                                      release.get_future().wait();
                                      return true;
                                    }});
  holding.get_future().wait();
  std::promise<Outcome> later;
  ASSERT_TRUE(dispatch_in(kTable, testing::make_invocation("echo_at_once", R"({"text":"later"})", nullptr,
                                                           [&](Outcome o) { later.set_value(std::move(o)); })));
  auto got = later.get_future();
  EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(got.get().json, R"("later")");
  EXPECT_NE(ran_on.load(), std::this_thread::get_id());
}

// ---- arrival order ----------------------------------------------------------------

// "slow_write" stores its text once the gate is open and after a pause, as a
// write to a slow store would; "read_now" (in place) returns what is stored,
// "read_later" (a task) what its start read, after a pause in which later
// writes go on; "unrelated" (in place, touching nothing) and "other_read"
// (reading other state) return at once.
std::mutex g_stored_mutex;
std::string g_stored;
std::promise<void> g_gate;
std::shared_future<void> g_gate_open = g_gate.get_future().share();

Unit slow_write(const std::string& text) {
  g_gate_open.wait();
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(g_stored_mutex);
  g_stored = text;
  return unit;
}
std::string read_stored() {
  std::lock_guard lock(g_stored_mutex);
  return g_stored;
}
std::vector<std::string> read_after(std::string seen, const std::string& after) {
  std::this_thread::sleep_for(30ms);
  return {after, std::move(seen)};
}

std::string right_away() { return "here"; }

using SlowWrite = Signature<"slow_write", Runs::in_place, writes(Shared::vault), Text<"text">>;
using ReadNow = Signature<"read_now", Runs::in_place, reads(Shared::vault)>;
using ReadLater = Signature<"read_later", Runs::task, reads(Shared::vault), Text<"after">>;
using Unrelated = Signature<"unrelated", Runs::in_place, touches_nothing>;
using OtherRead = Signature<"other_read", Runs::in_place, reads(Shared::files) + writes(Shared::mcp_servers)>;
constexpr CommandEntry kStore[] = {bound<SlowWrite, &slow_write>(), bound<ReadNow, &read_stored>(),
                                   bound<ReadLater, &read_after, OnStart<&read_stored>>(),
                                   bound<Unrelated, &right_away>(), bound<OtherRead, &right_away>()};

TEST(Dispatch, EveryCallSeesWhatTheConflictingCallsBeforeItDidAndNoOtherCallWaitsForThem) {
  struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, Json>> seen;  // command, reply
  } answers;
  auto send = [&](const std::string& command, const Json& args) {
    dispatch_in(kStore, testing::make_invocation(command, args.dump(), nullptr, [&answers, command](Outcome o) {
                  std::lock_guard lock(answers.mutex);
                  answers.seen.emplace_back(command, Json::parse(o.json));
                  answers.changed.notify_all();
                }));
  };
  for (int i = 0; i < 5; ++i) {
    const std::string text = fmt::format("v{}", i);
    send("slow_write", {{"text", text}});
    send("read_later", {{"after", text}});
    send("read_now", Json::object());
    send("unrelated", Json::object());
    send("other_read", Json::object());
  }
  {
    // Every call was handed over while the first write still waits at its
    // gate: the calls that touch nothing of what it writes answer meanwhile.
    std::unique_lock lock(answers.mutex);
    ASSERT_TRUE(answers.changed.wait_for(lock, 20s, [&] { return answers.seen.size() == 10; }));
    for (const auto& [command, reply] : answers.seen) EXPECT_EQ(reply, "here") << command;
  }
  g_gate.set_value();
  std::unique_lock lock(answers.mutex);
  ASSERT_TRUE(answers.changed.wait_for(lock, 20s, [&] { return answers.seen.size() == 25; }));
  // A read answers with the value of the write that arrived just before it,
  // never an older one nor a later one: a task reads in its start, once the
  // writes ahead of it ended and before those behind it begin.
  std::vector<Json> now;
  for (const auto& [command, reply] : answers.seen) {
    if (command == "read_now") now.push_back(reply);
    if (command == "read_later") {
      EXPECT_EQ(reply[1], reply[0]);
    }
  }
  EXPECT_EQ(now, (std::vector<Json>{"v0", "v1", "v2", "v3", "v4"}));
}

// "held_task" takes an arrival step that enters its text in a list and hands
// a ticket to the task, which then waits to be let go; "listed" (in place)
// returns the list.
std::mutex g_list_mutex;
std::vector<std::string> g_list;
std::promise<void> g_let_go;
std::shared_future<void> g_let_go_future = g_let_go.get_future().share();

std::string enter(const std::string& text) {
  std::lock_guard lock(g_list_mutex);
  g_list.push_back(text);
  return "ticket for " + text;
}
std::string held(std::string ticket, const std::string& text, const std::optional<std::string>& /*note*/,
                 const std::vector<std::string>& /*tags*/) {
  g_let_go_future.wait();
  return ticket + " / " + text;
}
std::vector<std::string> listed() {
  std::lock_guard lock(g_list_mutex);
  return g_list;
}

using HeldTask =
    Signature<"held_task", Runs::task, touches_nothing, Text<"text">, OptionalText<"note">, TextList<"tags">>;
using Listed = Signature<"listed", Runs::in_place, reads(Shared::streams)>;
constexpr CommandEntry kHeld[] = {
    bound<HeldTask, &held, OnArrival<&enter, writes(Shared::streams), Text<"text">>>(),
    bound<Listed, &listed>(),
};

TEST(Dispatch, AnArrivalStepIsTakenInArrivalOrderAndItsTaskGetsItsResult) {
  std::vector<std::future<Outcome>> tasks;
  for (const char* text : {"a", "b"}) {
    auto answer = std::make_shared<std::promise<Outcome>>();
    tasks.push_back(answer->get_future());
    ASSERT_TRUE(dispatch_in(kHeld,
                            testing::make_invocation("held_task", fmt::format(R"({{"text":"{}","tags":[]}})", text),
                                                     nullptr, [answer](Outcome o) { answer->set_value(o); })));
  }
  // Both tasks are still held, yet the call after them sees their steps.
  EXPECT_EQ(call_and_wait(kHeld, "listed", "{}").json, R"(["a","b"])");
  g_let_go.set_value();
  for (auto& t : tasks) ASSERT_EQ(t.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(tasks[0].get().json, R"("ticket for a / a")");
  EXPECT_EQ(tasks[1].get().json, R"("ticket for b / b")");

  // A call whose arguments do not all decode, the step's own or any other,
  // is answered with the argument error and takes no step.
  for (const auto& [args, error] : {
           std::pair{R"({"text":1,"tags":[]})",
                     "`text` for command `held_task`: invalid type: integer `1`, expected a "
                     "string"},
           std::pair{R"({"text":"c"})", "`tags` for command `held_task`: command held_task missing required key tags"},
           std::pair{R"({"text":"c","note":2,"tags":[]})",
                     "`note` for command `held_task`: invalid type: integer `2`, expected a string"},
       }) {
    const Outcome bad = call_and_wait(kHeld, "held_task", args);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.json, write_json(Json(std::string("invalid args ") + error)));
  }
  EXPECT_EQ(call_and_wait(kHeld, "listed", "{}").json, R"(["a","b"])");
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

// ---- the call order ------------------------------------------------------------

constexpr Touches kReadsVault = reads(Shared::vault);
constexpr Touches kWritesVault = writes(Shared::vault);

// A step that runs `body` and ends its call.
CallStep step(Touches touches, std::function<void()> body) {
  return CallStep{touches, [body = std::move(body)] {
                    body();
                    return true;
                  }};
}

// Flags set by steps, awaited by the test.
struct Flags {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> set;

  void raise(const std::string& name) {
    std::lock_guard lock(mutex);
    set.push_back(name);
    changed.notify_all();
  }
  bool wait_for(const std::string& name) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return std::ranges::find(set, name) != set.end(); });
  }
  bool raised(const std::string& name) {
    std::lock_guard lock(mutex);
    return std::ranges::find(set, name) != set.end();
  }
};

// Calls that conflict run one at a time in the order they were posted,
// whether they come while another runs or while the pool sleeps, and from
// any number of threads at once, each one's in its order.
TEST(CallOrder, ConflictingCallsRunOneAtATimeInArrivalOrder) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 2000;
  std::vector<std::vector<int>> per_thread(kThreads);
  std::atomic<int> running = 0;
  std::atomic<int> overlaps = 0;
  std::atomic<int> done = 0;
  std::promise<void> all_ran;
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        CallOrder::shared().post(step(kWritesVault, [&, t, i] {
          if (++running != 1) ++overlaps;
          per_thread[t].push_back(i);
          --running;
          if (++done == kThreads * kCalls) all_ran.set_value();
        }));
        if (i % 64 == 0) std::this_thread::sleep_for(i % 128 == 0 ? 1ms : 50us);
      }
    });
  }
  for (auto& p : posters) p.join();
  ASSERT_EQ(all_ran.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(overlaps, 0);
  for (const auto& seen : per_thread) {
    ASSERT_EQ(seen.size(), std::size_t{kCalls});
    EXPECT_TRUE(std::ranges::is_sorted(seen));
  }
}

TEST(CallOrder, ReadersRunSideBySideAndAWriteWaitsForTheCallsThatTouchWhatItWrites) {
  Flags flags;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Two readers that each wait until both run: they must run side by side.
  std::atomic<int> readers_in = 0;
  for (const char* name : {"read 1", "read 2"}) {
    CallOrder::shared().post(step(kReadsVault, [&, name, released] {
      ++readers_in;
      for (int i = 0; readers_in < 2 && i < 10000; ++i) std::this_thread::sleep_for(1ms);
      flags.raise(name);
      released.wait();
    }));
  }
  CallOrder::shared().post(step(kWritesVault, [&] { flags.raise("write"); }));
  CallOrder::shared().post(step(kReadsVault, [&] { flags.raise("read after the write"); }));
  // Neither waits for the vault: one touches other state, one nothing.
  CallOrder::shared().post(step(writes(Shared::mcp_servers), [&] { flags.raise("other state"); }));
  CallOrder::shared().post(step(touches_nothing, [&] { flags.raise("nothing"); }));

  EXPECT_TRUE(flags.wait_for("read 1"));
  EXPECT_TRUE(flags.wait_for("read 2"));
  EXPECT_TRUE(flags.wait_for("other state"));
  EXPECT_TRUE(flags.wait_for("nothing"));
  EXPECT_FALSE(flags.raised("write"));
  EXPECT_FALSE(flags.raised("read after the write"));
  release.set_value();
  EXPECT_TRUE(flags.wait_for("read after the write"));
  std::lock_guard lock(flags.mutex);
  EXPECT_LT(std::ranges::find(flags.set, "write"), std::ranges::find(flags.set, "read after the write"));
}

// A two-step call, as a stream is: its registration, then its start, which
// waits for a write to the vault. A cancel behind it waits for the first
// step alone; a write behind it waits for its start.
TEST(CallOrder, EachStepWaitsForTheStepsBeforeItThatItConflictsWith) {
  Flags flags;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  CallOrder::shared().post(step(kWritesVault, [&, released] {
    flags.raise("slow write");
    released.wait();
  }));
  ASSERT_TRUE(flags.wait_for("slow write"));
  CallOrder::shared().post(step(writes(Shared::streams), [&] { flags.raise("register"); }),
                           step(kReadsVault, [&] { flags.raise("start"); }));
  CallOrder::shared().post(step(writes(Shared::streams), [&] { flags.raise("cancel"); }));
  CallOrder::shared().post(step(kWritesVault, [&] { flags.raise("next write"); }));
  // A call that its first step ends skips its second, and holds nothing after.
  CallOrder::shared().post(CallStep{writes(Shared::pulls), [&] { return false; }},
                           step(writes(Shared::pulls), [&] { flags.raise("skipped"); }));
  // A step that breaks down ends its call too.
  CallOrder::shared().post(CallStep{writes(Shared::pulls), []() -> bool { throw std::runtime_error("broke"); }},
                           step(writes(Shared::pulls), [&] { flags.raise("skipped"); }));
  CallOrder::shared().post(step(writes(Shared::pulls), [&] { flags.raise("after the ended ones"); }));

  EXPECT_TRUE(flags.wait_for("register"));
  EXPECT_TRUE(flags.wait_for("cancel"));
  EXPECT_TRUE(flags.wait_for("after the ended ones"));
  EXPECT_FALSE(flags.raised("start"));
  EXPECT_FALSE(flags.raised("next write"));
  release.set_value();
  EXPECT_TRUE(flags.wait_for("next write"));
  EXPECT_FALSE(flags.raised("skipped"));
  std::lock_guard lock(flags.mutex);
  EXPECT_LT(std::ranges::find(flags.set, "start"), std::ranges::find(flags.set, "next write"));
}

// Readers of one state run side by side, but no more of them at once than
// the order allows; the rest wait as data, holding no thread, and calls on
// other state go on meanwhile.
TEST(CallOrder, AStateHasAtMostItsShareOfStepsUnderWay) {
  constexpr std::size_t kShare = 3;
  constexpr int kReaders = 200;
  CallOrder order(kShare);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> inside = 0;
  std::atomic<int> most = 0;
  std::atomic<int> done = 0;
  const std::size_t threads_before = TaskPool::shared().threads();
  for (int i = 0; i < kReaders; ++i) {
    order.post(step(kReadsVault, [&, released] {
      const int now = ++inside;
      for (int m = most; m < now && !most.compare_exchange_weak(m, now);) {
      }
      released.wait();
      --inside;
      ++done;
    }));
  }
  Flags flags;
  order.post(step(writes(Shared::mcp_servers), [&] { flags.raise("other state"); }));
  EXPECT_TRUE(flags.wait_for("other state"));
  for (int i = 0; i < 10000 && inside < static_cast<int>(kShare); ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(inside, static_cast<int>(kShare));
  EXPECT_LE(TaskPool::shared().threads(), threads_before + kShare + 4);

  release.set_value();
  for (int i = 0; i < 20000 && done < kReaders; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done, kReaders);
  EXPECT_EQ(most, static_cast<int>(kShare));
}

// Random calls of one or two steps over three kinds of state, some ending
// with their first step, some that never wait: every step of a call starts
// only after every step of an earlier call that it conflicts with has
// ended, a call's steps run in turn, a call ended early runs no second
// step, no state has more than its share of steps under way, and every
// call ends.
TEST(CallOrder, RandomCallsKeepEveryConflictingPairInArrivalOrder) {
  constexpr int kCalls = 3000;
  constexpr std::size_t kShare = 4;
  constexpr int kKinds = 3;
  struct Seen {
    Touches touches;
    std::uint64_t started = 0;
    std::uint64_t ended = 0;
  };
  struct Planned {
    std::vector<Seen> steps;
    bool ends_early = false;
  };
  std::mt19937 random(20261217);
  std::vector<Planned> calls(kCalls);
  for (Planned& c : calls) {
    c.steps.resize(random() % 3 == 0 ? 2 : 1);
    for (Seen& s : c.steps) {
      for (int k = 0; k < kKinds; ++k) {
        const unsigned pick = random() % 6;
        if (pick == 0) s.touches = s.touches + writes(static_cast<Shared>(k));
        if (pick == 1 || pick == 2) s.touches = s.touches + reads(static_cast<Shared>(k));
      }
    }
    c.ends_early = c.steps.size() == 2 && random() % 4 == 0;
  }

  std::atomic<std::uint64_t> clock = 0;
  std::array<std::atomic<int>, kKinds> under_way{};
  std::atomic<int> over_share = 0;
  std::atomic<int> ended = 0;
  std::promise<void> all_ended;
  CallOrder order(kShare);
  auto make = [&](int call, std::size_t index) {
    Seen& seen = calls[call].steps[index];
    const bool last = index + 1 == calls[call].steps.size() || calls[call].ends_early;
    const bool never_waits = (call % 7) == 0;
    return CallStep{
        seen.touches,
        [&, call, last, never_waits] {
          seen.started = ++clock;
          for (int k = 0; k < kKinds; ++k) {
            const auto bit = shared_bit(static_cast<Shared>(k));
            if (((seen.touches.reads | seen.touches.writes) & bit) != 0 && ++under_way[k] > static_cast<int>(kShare)) {
              ++over_share;
            }
          }
          if (!never_waits && call % 5 == 0) std::this_thread::sleep_for(50us);
          for (int k = 0; k < kKinds; ++k) {
            const auto bit = shared_bit(static_cast<Shared>(k));
            if (((seen.touches.reads | seen.touches.writes) & bit) != 0) --under_way[k];
          }
          seen.ended = ++clock;
          if (last && ++ended == kCalls) all_ended.set_value();
          return !last;
        },
        never_waits};
  };
  for (int i = 0; i < kCalls; ++i) {
    if (calls[i].steps.size() == 1) {
      order.post(make(i, 0));
    } else {
      order.post(make(i, 0), make(i, 1));
    }
    if (i % 256 == 0) std::this_thread::sleep_for(200us);
  }
  ASSERT_EQ(all_ended.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(over_share, 0);

  int out_of_order = 0;
  for (int j = 0; j < kCalls; ++j) {
    const Planned& later = calls[j];
    if (later.ends_early) {
      EXPECT_EQ(later.steps[1].started, 0U) << "call " << j << " ran a step after ending";
    }
    if (later.steps.size() == 2 && !later.ends_early) {
      EXPECT_LT(later.steps[0].ended, later.steps[1].started) << "call " << j;
    }
    for (const Seen& b : later.steps) {
      if (b.started == 0) continue;
      for (int i = 0; i < j; ++i) {
        for (const Seen& a : calls[i].steps) {
          if (a.started != 0 && a.touches.conflicts_with(b.touches) && a.ended > b.started) ++out_of_order;
        }
      }
    }
  }
  EXPECT_EQ(out_of_order, 0);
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
using BreaksDown = Signature<"breaks_down_here", Runs::in_place, touches_nothing, Text<"text">>;
constexpr CommandEntry kBroken[] = {bound<BreaksDown, &breaks_down>()};

TEST(Dispatch, ABodyThatBreaksDownStillAnswersOnce) {
  std::atomic<int> answers = 0;
  std::promise<Outcome> answer;
  dispatch_in(kBroken, testing::make_invocation("breaks_down_here", R"({"text":"x"})", nullptr, [&](Outcome o) {
                if (++answers == 1) answer.set_value(std::move(o));
              }));
  auto got = answer.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  const Outcome seen = got.get();
  // The calls go on: the next one is answered.
  std::promise<void> next;
  dispatch_in(kBroken, testing::make_invocation("breaks_down_here", R"({"text":"y"})", nullptr,
                                                [&](Outcome) { next.set_value(); }));
  EXPECT_EQ(next.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answers, 1);
  EXPECT_FALSE(seen.ok);
  EXPECT_EQ(seen.json, R"("Command breaks_down_here failed unexpectedly: library threw")");
}

}  // namespace
}  // namespace velloran
