// SQL Server rows: a 100,000-row, 8-column result served by the scripted TDS
// peer over TLS, read by our client into the written SqlResult reply and by
// tedious (one connection per call, every row made an object) from the same
// peer in the same run; and the peak memory of a query stopped at the 32 MiB
// byte limit, by many small rows and by one wide row.
//
// Run with bench/mssql/run.sh, which installs tedious.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../sql_peak_memory.hpp"
#include "commands/reply.hpp"
#include "sql/sql_query.hpp"
#include "support/tds_bench_rows.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;
using testing::tds::TdsPeer;

constexpr std::size_t kRows = 100'000;

namespace peer_tds = testing::tds;
using peer_tds::Type;

const ConnectionSecrets kSecrets{{"password", "bench-password"}};

// Rows of about 1 KiB, far more than the byte limit keeps.
std::string many_rows_response() {
  peer_tds::Tokens t;
  t.columns({{"id", Type::int_()}, {"body", Type::nvarchar(2000)}});
  const std::string body(1000, 'x');
  for (std::size_t i = 1; i <= kRows; ++i) t.row({static_cast<std::int64_t>(i), body});
  t.done_in_proc(peer_tds::kDoneCount, kRows).end_rpc();
  return t.bytes();
}

// A small first row, then one of 40 varbinary(max) values of 8 MiB each:
// every value fits the limit alone, the row as a whole is ten times it.
constexpr std::size_t kWideColumns = 40;
constexpr std::size_t kWideValueBytes = 8u << 20;
std::string wide_row_response() {
  std::vector<peer_tds::Column> columns;
  for (std::size_t i = 0; i < kWideColumns; ++i) columns.push_back({"c" + std::to_string(i), Type::varbinary_max()});
  peer_tds::Tokens t;
  t.columns(columns);
  t.row(std::vector<peer_tds::Value>(kWideColumns, peer_tds::Bytes{"a"}));
  t.row(std::vector<peer_tds::Value>(kWideColumns, peer_tds::Bytes{std::string(kWideValueBytes, 'w')}));
  t.done_in_proc(peer_tds::kDoneCount, 2).end_rpc();
  return t.bytes();
}

// The peer in a child process of its own, so that the peak memory measured
// is the client's alone (the peer holds its whole response). The child ends
// when the pipe to it closes.
struct ForkedPeer {
  pid_t pid = -1;
  std::uint16_t port = 0;
  int pipe_fd = -1;
  ~ForkedPeer() {
    if (pipe_fd >= 0) close(pipe_fd);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};
bool fork_peer(ForkedPeer& out, std::string (*make_response)()) {
  int to_parent[2];
  int to_child[2];
  if (pipe(to_parent) != 0 || pipe(to_child) != 0) return false;
  out.pid = fork();
  if (out.pid < 0) return false;
  if (out.pid == 0) {
    close(to_parent[0]);
    close(to_child[1]);
    const std::string response = make_response();
    peer_tds::Script s;
    s.on_request = [&](const peer_tds::Request&) -> peer_tds::Response { return response; };
    peer_tds::TdsPeer p(s);
    const std::uint16_t port = p.port();
    [[maybe_unused]] ssize_t w = write(to_parent[1], &port, sizeof port);
    char c;
    [[maybe_unused]] ssize_t r = read(to_child[0], &c, 1);
    p.stop();
    _exit(0);
  }
  close(to_parent[1]);
  close(to_child[0]);
  out.pipe_fd = to_child[1];
  const bool ok = read(to_parent[0], &out.port, sizeof out.port) == sizeof out.port;
  close(to_parent[0]);
  return ok;
}

// Peak memory of a query that the 32 MiB byte limit stops. It runs first,
// before the other benchmarks' peer starts threads in this process (the
// fork needs a process of one thread); run each alone
// (--benchmark_filter=PeakMemory/ or WideRow) for the cleanest figure.
void measure_stopped_query(benchmark::State& state, std::string (*make_response)(), std::string statement) {
  ForkedPeer forked;
  if (!fork_peer(forked, make_response)) {
    state.SkipWithError("could not start the peer");
    return;
  }
  SqlRequestDto req;
  req.driver = "mssql";
  req.config = {{"host", "127.0.0.1"},
                {"port", std::to_string(forked.port)},
                {"user", "bench"},
                {"trustServerCertificate", "true"}};  // the child's own authority
  req.statement = std::move(statement);
  req.max_rows = 1'000'000;
  req.max_result_bytes = 33'554'432;
  req.statement_timeout_ms = 300'000;
  measure_sql_peak_memory(state, [&] { return execute_sql_request(kSecrets, req); });
}

// Rows of about 1 KiB.
void BM_MssqlPeakMemoryAt32MiB(benchmark::State& state) {
  measure_stopped_query(state, many_rows_response, "SELECT id, body FROM wide");
}
BENCHMARK(BM_MssqlPeakMemoryAt32MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A second row of 320 MiB in 40 values.
void BM_MssqlPeakMemoryAt32MiBWideRow(benchmark::State& state) {
  measure_stopped_query(state, wide_row_response, "SELECT * FROM wide_row");
}
BENCHMARK(BM_MssqlPeakMemoryAt32MiBWideRow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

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
  const std::string command = "NODE_PATH='" + (fs::path(npm) / "node_modules").string() + "' node '" + script + "' '" +
                              write_json(args) + "'";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  auto parsed = parse_json(out);
  return parsed ? parsed->value : Json();
}

// Our client: connect, log in over TLS, read every row into the written
// reply, as one sql_query call does.
void BM_MssqlQueryReply(benchmark::State& state) {
  const fs::path ca = scratch() / "ca.pem";
  if (!fs::exists(ca)) testing::write_file(ca, TdsPeer::ca_pem());
  setenv("SSL_CERT_FILE", ca.c_str(), 1);  // the test authority stands for the system's roots
  SqlRequestDto req;
  req.driver = "mssql";
  req.config = {{"host", "127.0.0.1"}, {"port", std::to_string(peer().port())}, {"user", "bench"}};
  req.statement = "SELECT id, name, email, score, active, created, note, amount FROM bench_rows";
  req.max_rows = 1'000'000;
  req.max_result_bytes = 33'554'432;
  req.statement_timeout_ms = 300'000;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = execute_sql_request(kSecrets, req);
    if (!r || r->row_count != kRows) {
      state.SkipWithError(r ? "wrong row count" : r.error().message.c_str());
      return;
    }
    const Outcome reply = encode_outcome(r);
    bytes = reply.json.size();
    benchmark::DoNotOptimize(reply.json.data());
  }
  const double rows = static_cast<double>(kRows) * static_cast<double>(state.iterations());
  state.counters["rows_per_second"] = benchmark::Counter(rows, benchmark::Counter::kIsRate);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MssqlQueryReply)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// How long the peer takes to make the result's token stream.
void BM_PeerBuildsResult(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(testing::tds::bench_result(kRows));
  state.counters["rows_per_second"] = benchmark::Counter(static_cast<double>(kRows) *
                                                             static_cast<double>(state.iterations()),
                                                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PeerBuildsResult)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velloran

BENCHMARK_MAIN();
