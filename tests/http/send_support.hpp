// What the HTTP layer's tests share: a bound for calls that must end on their
// own, and short ways to make a GET and read a whole body.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "http/client.hpp"

namespace velloran::http::testing {

using namespace std::chrono_literals;

// A bound for calls that must end on their own; reaching it is a failure, not
// a measurement.
inline constexpr auto kBound = 10s;

inline Request get(std::string url) { return Request("GET", std::move(url)); }

inline std::string read_all(Response& r) {
  auto body = r.read_body();
  EXPECT_TRUE(body) << body.error().text;
  return body ? body->bytes : "";
}

}  // namespace velloran::http::testing
