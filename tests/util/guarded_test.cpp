/*
 * Checks that a Guarded value is poisoned once a callback throws inside with(): that call returns
 * false, and a later call returns false without running its callback.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "util/guarded.hpp"

namespace velloran {
namespace {

TEST(Guarded, AFailureWhileHoldingTheLockPoisonsIt) {
  Guarded<std::map<std::string, int>> registry;
  EXPECT_TRUE(registry.with([](auto& m) { m["a"] = 1; }));
  EXPECT_FALSE(registry.with([](auto&) { throw std::runtime_error("half done"); }));
  EXPECT_TRUE(registry.poisoned());
  bool ran = false;
  EXPECT_FALSE(registry.with([&](auto&) { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace velloran
