// The peak memory of one query that the byte limit stops, from running it to
// its written reply, as benchmark counters. Run such a benchmark alone for a
// clean figure: the peak of the process is all the kernel keeps.
#pragma once

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>

#include "commands/reply.hpp"
#include "sql/sql_query.hpp"

namespace velloran {

// `run` returns the query's result (std::expected<SqlResult, CommandError>).
template <typename Run>
void measure_sql_peak_memory(benchmark::State& state, Run&& run) {
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  std::uint64_t rows = 0;
  for (auto _ : state) {
    auto r = run();
    if (!r || !r->truncated) {
      state.SkipWithError(r ? "expected a truncated result" : r.error().message.c_str());
      return;
    }
    rows = r->row_count;
    // Taken, so that the reply is finished around the kept rows in place.
    const Outcome reply = encode_outcome(std::move(r));
    benchmark::DoNotOptimize(reply.json.data());
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  state.counters["rows_kept"] = static_cast<double>(rows);
  state.counters["peak_rss_MiB"] = static_cast<double>(after.ru_maxrss) / 1024.0;
  state.counters["peak_growth_MiB"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
}

}  // namespace velloran
