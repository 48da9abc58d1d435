#include <gtest/gtest.h>

#include "util/unicode.hpp"

namespace velloran {
namespace {

TEST(Unicode, TrimsWhiteSpaceByProperty) {
  EXPECT_EQ(trim_white_space("\u3000\t a b\u00a0\r\n"), "a b");
}

}  // namespace
}  // namespace velloran
