// SQL Server rows: a 100,000-row, 8-column result served by the scripted TDS
// peer over TLS, read by tedious (one connection per call, every row made an
// object), as the yardstick for our own client reading the same rows from the
// same peer in the same run.
//
// Run with bench/mssql/run.sh, which installs tedious.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "support/tds_bench_rows.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using testing::tds::TdsPeer;

constexpr std::size_t kRows = 100'000;

TdsPeer& peer() {
  static TdsPeer p(testing::tds::bench_script(kRows));
  return p;
}

const testing::TempDir& scratch() {
  static const testing::TempDir dir;
  return dir;
}

// One run of tedious_rows.js with `rounds` rounds; its JSON line.
Json tedious_rounds(int rounds) {
  const char* npm = std::getenv("VELLORAN_TEDIOUS_NPM");
  const char* script = std::getenv("VELLORAN_TEDIOUS_BENCH_SCRIPT");
  if (npm == nullptr || script == nullptr) return Json();
  const fs::path ca = scratch() / "ca.pem";
  if (!fs::exists(ca)) testing::write_file(ca, TdsPeer::ca_pem());
  const Json args = {{"port", peer().port()}, {"ca", ca.string()}, {"rounds", rounds}};
  const std::string command = "NODE_PATH='" + (fs::path(npm) / "node_modules").string() + "' node '" + script +
                              "' '" + write_json(args) + "'";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  auto parsed = parse_json(out);
  return parsed ? parsed->value : Json();
}

// Iteration time: connect, log in, read and build every row, as one call of ours does.
void BM_TediousReadsRows(benchmark::State& state) {
  double query_seconds = 0;
  for (auto _ : state) {
    const Json out = tedious_rounds(1);
    if (!out.is_object() || out["rounds"][0]["rows"] != kRows) {
      state.SkipWithError("tedious did not read the rows (run through bench/mssql/run.sh)");
      return;
    }
    state.SetIterationTime(out["best_ms"].get<double>() / 1000.0);
    query_seconds += out["best_query_ms"].get<double>() / 1000.0;
  }
  const double rows = static_cast<double>(kRows) * static_cast<double>(state.iterations());
  state.counters["rows_per_second"] = benchmark::Counter(rows, benchmark::Counter::kIsRate);
  state.counters["rows_per_second_after_login"] = rows / query_seconds;
}
BENCHMARK(BM_TediousReadsRows)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Our client's side goes beside this: sql_query with the driver "mssql" on
// 127.0.0.1:peer().port() (the peer's certificate authority trusted through
// SSL_CERT_FILE, or trustServerCertificate), timed the same way, and its peak
// memory on a peer serving bench_wide_result() stopped at the 32 MiB limit.

// How long the peer takes to make the result's token stream.
void BM_PeerBuildsResult(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(testing::tds::bench_result(kRows));
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(kRows) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PeerBuildsResult)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velloran

BENCHMARK_MAIN();
