#include "llm/cancel_state.hpp"

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace velloran {
namespace {

using namespace std::chrono_literals;

TEST(CancelState, SetReachesTheWatcher) {
  auto [signal, watch] = create_cancel_state();
  EXPECT_FALSE(watch.read());
  EXPECT_FALSE(watch.closed());
  signal.set(true);
  watch.wait_for_change();  // a pending change completes at once
  EXPECT_TRUE(watch.read());
}

TEST(CancelState, DroppingWithoutSetOnlyCloses) {
  auto [signal, watch] = create_cancel_state();
  { CancelSignal gone = std::move(signal); }
  watch.wait_for_change();
  watch.wait_for_change();  // a closed cell completes every wait at once
  EXPECT_TRUE(watch.closed());
  EXPECT_FALSE(watch.read());
}

TEST(CancelState, SetAfterTheWatcherIsGoneIsDropped) {
  auto [signal, watch] = create_cancel_state();
  std::atomic<int> calls = 0;
  watch.on_change([&](bool, bool) { ++calls; });
  { CancelWatch gone = std::move(watch); }
  signal.set(true);
  EXPECT_EQ(calls, 0);
}

// A set or close racing with the start of a wait is never missed.
TEST(CancelState, NoChangeIsMissedAcrossThreads) {
  for (int i = 0; i < 200; ++i) {
    auto [signal, watch] = create_cancel_state();
    auto waiter = std::async(std::launch::async, [w = std::move(watch)]() mutable {
      w.wait_for_change();
      return w.read();
    });
    if (i % 2 == 0) {
      signal.set(true);
      ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(waiter.get());
    } else {
      { CancelSignal gone = std::move(signal); }
      ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
      EXPECT_FALSE(waiter.get());
    }
  }
}

TEST(CancelState, OnChangeSeesSetsClosesAndAnEarlierChange) {
  auto [signal, watch] = create_cancel_state();
  signal.set(true);
  std::vector<std::pair<bool, bool>> seen;
  watch.on_change([&](bool value, bool closed) { seen.emplace_back(value, closed); });
  { CancelSignal gone = std::move(signal); }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(true, false));  // the set before registering
  EXPECT_EQ(seen[1], std::make_pair(true, true));
}

TEST(CancelRegistry, AddCancelRemove) {
  CancelRegistry registry;
  auto watch = registry.add("req-1");
  ASSERT_TRUE(watch);
  EXPECT_TRUE(registry.cancel("req-1"));
  EXPECT_TRUE(watch->read());
  EXPECT_TRUE(watch->closed());
  // The entry is gone: a second cancel finds nothing and changes nothing.
  EXPECT_TRUE(registry.cancel("req-1"));
  EXPECT_TRUE(registry.cancel("unknown"));
  registry.entries().with([](auto& e) { EXPECT_TRUE(e.empty()); });
}

TEST(CancelRegistry, ReplacingAnEntryClosesTheOldSignalWithoutSetting) {
  CancelRegistry registry;
  auto first = registry.add("req");
  auto second = registry.add("req");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->closed());
  EXPECT_FALSE(first->read());
  registry.cancel("req");
  EXPECT_FALSE(first->read());
  EXPECT_TRUE(second->read());
}

TEST(CancelRegistry, RemoveTakesWhateverEntryIsThere) {
  CancelRegistry registry;
  auto first = registry.add("req");
  auto second = registry.add("req");
  registry.remove("req");
  EXPECT_TRUE(second->closed());
  EXPECT_FALSE(second->read());
}

// A displaced request that ends leaves the entry that replaced it, which a
// cancel still reaches; the last one to end leaves the registry empty.
TEST(CancelRegistry, ARegistrationRemovesOnlyItsOwnEntry) {
  CancelRegistry registry;
  std::optional<CancelRegistration> first = registry.enrol("req");
  CancelRegistration second = registry.enrol("req");
  ASSERT_TRUE(first->watch() && second.watch());
  first.reset();
  EXPECT_FALSE(second.watch()->closed());
  registry.cancel("req");
  EXPECT_TRUE(second.watch()->read());

  {
    CancelRegistration third = registry.enrol("req");
    CancelRegistration moved = std::move(third);  // the entry goes with the registration
    registry.entries().with([](auto& e) { EXPECT_EQ(e.size(), 1u); });
  }
  registry.entries().with([](auto& e) { EXPECT_TRUE(e.empty()); });

  registry.entries().with([](auto&) { throw std::runtime_error("poison"); });
  EXPECT_EQ(registry.enrol("req").watch(), nullptr);
}

// A registration that may still fail before its request goes out keeps the
// earlier entry of its id until it is confirmed; dropped before, it leaves
// the registry as it found it. A cancel meanwhile reaches both.
TEST(CancelRegistry, APendingRegistrationReplacesNothingUntilConfirmed) {
  CancelRegistry registry;
  CancelRegistration running = registry.enrol("req");
  { CancelRegistration failed = registry.enrol_pending("req"); }
  EXPECT_FALSE(running.watch()->closed());
  registry.cancel("req");
  EXPECT_TRUE(running.watch()->read());

  CancelRegistration earlier = registry.enrol("r2");
  CancelRegistration pending = registry.enrol_pending("r2");
  registry.cancel("r2");
  EXPECT_TRUE(earlier.watch()->read());
  EXPECT_TRUE(pending.watch()->read());

  CancelRegistration replaced = registry.enrol("r3");
  CancelRegistration newer = registry.enrol_pending("r3");
  newer.confirm();
  EXPECT_TRUE(replaced.watch()->closed());
  registry.cancel("r3");
  EXPECT_FALSE(replaced.watch()->read());
  EXPECT_TRUE(newer.watch()->read());
  registry.entries().with([](auto& e) { EXPECT_TRUE(e.empty()); });
}

TEST(CancelRegistry, PoisonedLock) {
  CancelRegistry registry;
  auto watch = registry.add("req");
  registry.entries().with([](auto&) { throw std::runtime_error("fail while holding the lock"); });
  EXPECT_FALSE(registry.add("other"));
  EXPECT_FALSE(registry.cancel("req"));
  registry.remove("req");  // ignored
  EXPECT_FALSE(watch->read());
}

}  // namespace
}  // namespace velloran
