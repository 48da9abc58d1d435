// SQL Server throughput: rows per second from the scripted TDS peer into
// the written SqlResult reply, for a 100,000-row, 8-column result, beside
// tedious (the Node.js client) reading the same rows from the same peer in
// the same run; and the peak memory of a query stopped at the 32 MiB byte
// limit.
//
// Run through bench/mssql/run.sh, which installs tedious.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "commands/reply.hpp"
#include "sql/sql_query.hpp"
#include "support/tds_peer.hpp"
#include "util/json.hpp"

namespace velloran {
namespace {

namespace peer = testing::tds;
using peer::Type;

constexpr int kRows = 100'000;

std::string rows_response() {
  peer::Tokens t;
  t.columns({{"id", Type::int_()},
             {"name", Type::nvarchar(50)},
             {"email", Type::nvarchar(100)},
             {"score", Type::float_()},
             {"active", Type::bit()},
             {"created", Type::datetime2(7)},
             {"note", Type::nvarchar(200)},
             {"amount", Type::decimal(19, 4)}});
  for (int i = 1; i <= kRows; ++i) {
    const std::string n = std::to_string(i);
    t.row({i, "name " + n, "user" + n + "@example.com", i * 0.25, i % 2 == 0, "2024-05-01 10:00:00",
           "a short note about row " + n, n + "00.0000"});
  }
  t.done_in_proc(peer::kDoneCount, kRows).end_rpc();
  return t.bytes();
}

std::string wide_response() {
  peer::Tokens t;
  t.columns({{"id", Type::int_()}, {"body", Type::nvarchar(2000)}});
  const std::string body(1000, 'x');
  for (int i = 1; i <= kRows; ++i) t.row({i, body});
  t.done_in_proc(peer::kDoneCount, kRows).end_rpc();
  return t.bytes();
}

// The peer and the file of its authority, trusted as the system's roots.
struct Bench {
  std::filesystem::path ca;
  std::string rows = rows_response();
  std::string wide = wide_response();
  peer::TdsPeer peer{[this] {
    peer::Script s;
    // The statement names its rows; anything else (the session options
    // tedious sets after its login) gets a bare DONE.
    s.on_request = [this](const peer::Request& r) -> peer::Response {
      const std::string sql = r.kind == peer::Request::Kind::rpc && !r.params.empty() ? r.params[0].text() : r.sql;
      if (sql.find("wide") != std::string::npos) return wide;
      if (sql.find("bench_rows") != std::string::npos) return rows;
      return peer::Tokens().done();
    };
    return s;
  }()};
  Bench() {
    ca = std::filesystem::temp_directory_path() / ("velloran-mssql-bench-" + std::to_string(getpid()) + ".pem");
    std::ofstream(ca) << peer::TdsPeer::ca_pem();
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
  }
  ~Bench() { std::filesystem::remove(ca); }
};
Bench& bench() {
  static Bench* b = new Bench;  // left for the process to end: the peer's threads stay
  return *b;
}

SqlRequestDto request(std::string statement) {
  SqlRequestDto r;
  r.driver = "mssql";
  r.config = {{"host", "127.0.0.1"}, {"port", std::to_string(bench().peer.port())}, {"user", "bench"}};
  r.statement = std::move(statement);
  r.max_rows = 1'000'000;
  r.max_result_bytes = 33'554'432;
  r.statement_timeout_ms = 300'000;
  return r;
}
const ConnectionSecrets kSecrets{{"password", "bench-password"}};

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
bool fork_wide_peer(ForkedPeer& out) {
  int to_parent[2];
  int to_child[2];
  if (pipe(to_parent) != 0 || pipe(to_child) != 0) return false;
  out.pid = fork();
  if (out.pid < 0) return false;
  if (out.pid == 0) {
    close(to_parent[0]);
    close(to_child[1]);
    const std::string wide = wide_response();
    peer::Script s;
    s.on_request = [&](const peer::Request&) -> peer::Response { return wide; };
    peer::TdsPeer p(s);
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

// Peak memory of a query that the 32 MiB byte limit stops (rows of about
// 1 KiB). It runs first, before the other benchmarks' peer starts threads
// in this process (the fork needs a process of one thread); run it alone
// (--benchmark_filter=PeakMemory) for the cleanest figure.
void BM_MssqlPeakMemoryAt32MiB(benchmark::State& state) {
  ForkedPeer forked;
  if (!fork_wide_peer(forked)) {
    state.SkipWithError("could not start the peer");
    return;
  }
  SqlRequestDto req;
  req.driver = "mssql";
  req.config = {{"host", "127.0.0.1"}, {"port", std::to_string(forked.port)}, {"user", "bench"},
                {"trustServerCertificate", "true"}};  // the child's own authority
  req.statement = "SELECT id, body FROM wide";
  req.max_rows = 1'000'000;
  req.max_result_bytes = 33'554'432;
  req.statement_timeout_ms = 300'000;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  std::uint64_t rows = 0;
  for (auto _ : state) {
    auto r = execute_sql_request(kSecrets, req);
    if (!r || !r->truncated) {
      state.SkipWithError(r ? "expected a truncated result" : r.error().message.c_str());
      return;
    }
    rows = r->row_count;
    const Outcome reply = encode_outcome(r);
    benchmark::DoNotOptimize(reply.json.data());
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  state.counters["rows_kept"] = static_cast<double>(rows);
  state.counters["peak_rss_MiB"] = static_cast<double>(after.ru_maxrss) / 1024.0;
  state.counters["peak_growth_MiB"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_MssqlPeakMemoryAt32MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_MssqlQueryReply(benchmark::State& state) {
  const SqlRequestDto req = request("SELECT * FROM bench_rows");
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
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MssqlQueryReply)->Unit(benchmark::kMillisecond)->UseRealTime();

// tedious in one Node.js process, timed by itself per run (log-in, rows,
// JSON text), so that starting Node is not counted.
void BM_TediousSameRows(benchmark::State& state) {
  const char* npm = std::getenv("VELLORAN_TEDIOUS_NPM");
  if (npm == nullptr) {
    state.SkipWithError("VELLORAN_TEDIOUS_NPM not set: run through bench/mssql/run.sh");
    return;
  }
  constexpr int kRuns = 5;
  const std::string command = "node '" + std::string(npm) + "/tedious_rows.js' " +
                              std::to_string(bench().peer.port()) + " '" + bench().ca.string() + "' " +
                              std::to_string(kRuns);
  double best_ms = 0;
  double total_ms = 0;
  for (auto _ : state) {
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    if (pclose(p) != 0) {
      state.SkipWithError("tedious failed");
      return;
    }
    const Json runs = Json::parse(out, nullptr, false);
    if (!runs.is_array() || runs.empty()) {
      state.SkipWithError("tedious printed no runs");
      return;
    }
    for (const Json& run : runs) {
      if (run.value("rows", 0) != kRows) {
        state.SkipWithError("tedious read the wrong row count");
        return;
      }
      const double ms = run.value("ms", 0.0);
      total_ms += ms;
      if (best_ms == 0 || ms < best_ms) best_ms = ms;
    }
    state.SetIterationTime(total_ms / 1000.0 / kRuns);
  }
  state.counters["best_ms"] = best_ms;
  state.counters["rows_per_s"] = kRows / (total_ms / kRuns / 1000.0);
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_TediousSameRows)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace velloran

BENCHMARK_MAIN();
