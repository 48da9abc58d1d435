// What a benchmark needs of its setting: one that lacks a variable or a
// helper is skipped with a sentence that says what to set or run, never
// left to fail on the way (a thrown error, a misleading time-out).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velloran::bench {

// Skips `state` with "{what}: {how}."
inline void skip_because(benchmark::State& state, std::string_view what, std::string_view how) {
  state.SkipWithError(fmt::format("{}: {}.", what, how).c_str());
}

// The value of the environment variable `name`, or null after skipping
// `state` with "{name} is not set: {how}."
inline const char* setting_or_skip(benchmark::State& state, const char* name, std::string_view how) {
  const char* value = std::getenv(name);
  if (value != nullptr && *value != '\0') return value;
  skip_because(state, fmt::format("{} is not set", name), how);
  return nullptr;
}

}  // namespace velloran::bench
