// sql_query throughput: rows per second from the database into the written
// SqlResult reply, for a 100,000-row, 8-column SELECT, side by side with the
// command-line clients on the same data (sqlite3 -json on the same file,
// psql printing row_to_json of the same table), and the peak memory of a
// query stopped at the 32 MiB byte limit.
//
// Run by hand; the PostgreSQL figures need the test server's variables
// (tools/dev/with-services.sh build/bench/sql_bench).
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "bench_setup.hpp"
#include "commands/reply.hpp"
#include "sql/sql_query.hpp"
#include "sql_peak_memory.hpp"

namespace velloran {
namespace {

// kRows must equal the row count both setups insert (the SQLite recursive count to 100000 and
// PostgreSQL's generate_series(1, 100000)), because run_query skips any result with a different
// row_count and reports items as iterations × kRows.
constexpr int kRows = 100'000;
// The same text goes into the sqlite3 command line wrapped in single quotes, so it must hold no
// single quote of its own.
constexpr const char* kSelect = "SELECT id, name, email, score, active, created, note, amount FROM bench_rows";

// The database is built once per process on the first call, since the lambda result is a
// function-local static, and every later call returns the same path. A benchmark that runs first
// therefore pays for the build before its timed loop starts.
std::string sqlite_file() {
  static const std::string file = [] {
    // The process id in the directory name keeps two runs at once from sharing or rebuilding each
    // other's file.
    const auto dir = std::filesystem::temp_directory_path() / ("velloran-sql-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "bench.db").string();
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE bench_rows(id INTEGER, name TEXT, email TEXT, score REAL, active INTEGER, "
                 "created TEXT, note TEXT, amount INTEGER);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                 "INSERT INTO bench_rows SELECT i, 'name ' || i, 'user' || i || '@example.com', i * 0.25, i % 2, "
                 "'2024-05-01 10:00:00', 'a short note about row ' || i, i * 100 FROM n;"
                 "CREATE TABLE bench_wide(id INTEGER, body TEXT);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                 "INSERT INTO bench_wide SELECT i, printf('%.1000c', 'x') FROM n;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return path;
  }();
  return file;
}

constexpr std::string_view kWithServices =
    "run it under tools/dev/with-services.sh, which starts one (tools/dev/with-services.sh build/bench/sql_bench)";

// An empty variable counts the same as an unset one, so a blank setting means no server is
// configured.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// settings holds the non-secret connection fields, secrets holds only the password, and
// psql_target is the libpq connection string handed to psql.
struct Pg {
  SqlSettings settings;
  ConnectionSecrets secrets;
  std::string psql_target;
};

// The result is cached, including failure. If any of the five variables is missing or any setup
// statement fails, nullopt is kept and both PostgreSQL benchmarks skip for the rest of the run.
std::optional<Pg> postgres() {
  static const std::optional<Pg> pg = []() -> std::optional<Pg> {
    auto host = env("VELLORAN_TEST_PG_HOST");
    auto port = env("VELLORAN_TEST_PG_PORT");
    auto user = env("VELLORAN_TEST_PG_USER");
    auto password = env("VELLORAN_TEST_PG_PASSWORD");
    auto db = env("VELLORAN_TEST_PG_DB");
    if (!host || !port || !user || !password || !db) return std::nullopt;
    Pg p{{{"host", *host}, {"port", *port}, {"user", *user}, {"database", *db}, {"sslMode", "disable"}},
         {{"password", *password}},
         "host=" + *host + " port=" + *port + " user=" + *user + " dbname=" + *db + " sslmode=disable"};
    // The child psql inherits PGPASSWORD through popen, which keeps the password out of
    // psql_target and the shell command. The final argument 1 overwrites any value already set.
    setenv("PGPASSWORD", password->c_str(), 1);  // for psql
    SqlRequestDto setup;
    setup.driver = "postgres";
    setup.config = p.settings;
    // Dropping and recreating the table first means every run starts from exactly 100000 rows.
    // Here active is i % 2 = 0, true for even i, while the SQLite table stores i % 2, which is 1
    // for odd i.
    for (const char* s : {"DROP TABLE IF EXISTS bench_rows",
                          "CREATE TABLE bench_rows(id int8, name text, email text, score float8, active bool, "
                          "created timestamp, note text, amount numeric)",
                          "INSERT INTO bench_rows SELECT i, 'name ' || i, 'user' || i || '@example.com', i * 0.25, "
                          "i % 2 = 0, '2024-05-01 10:00:00', 'a short note about row ' || i, i * 100 "
                          "FROM generate_series(1, 100000) AS i"}) {
      setup.statement = s;
      if (!execute_sql_request(p.secrets, setup)) return std::nullopt;
    }
    return p;
  }();
  return pg;
}

// max_rows of 1,000,000 is ten times kRows, so the row cap never stops the 100000-row select.
// 33,554,432 bytes is 32 × 1024 × 1024, the 32 MiB limit the peak-memory benchmark must hit, and
// 300,000 ms is five minutes.
SqlRequestDto request(std::string driver, SqlSettings config, std::string statement) {
  SqlRequestDto r;
  r.driver = std::move(driver);
  r.config = std::move(config);
  r.statement = std::move(statement);
  r.max_rows = 1'000'000;
  r.max_result_bytes = 33'554'432;
  r.statement_timeout_ms = 300'000;
  return r;
}

// Each iteration times both the query and encode_outcome, so the rate covers the whole path from
// database to written reply. reply_bytes records the size of the last reply.
void run_query(benchmark::State& state, const ConnectionSecrets& secrets, const SqlRequestDto& req) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = execute_sql_request(secrets, req);
    // A failed query or a short result skips the benchmark on its first iteration, so a broken
    // setup never produces a figure.
    if (!r || r->row_count != kRows) {
      state.SkipWithError(r ? "wrong row count" : r.error().message.c_str());
      return;
    }
    const Outcome reply = encode_outcome(std::move(r));
    bytes = reply.json.size();
    benchmark::DoNotOptimize(reply.json.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

// Runs a command and reads all it prints, as a caller of the tool would.
void run_tool(benchmark::State& state, const std::string& command) {
  // Process start-up, the query and reading every byte of output are all inside the timed loop.
  for (auto _ : state) {
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
      state.SkipWithError("cannot start the tool");
      return;
    }
    char buf[1 << 16];
    std::size_t total = 0;
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) total += n;
    // A non-zero exit status or empty output counts as failure, so a missing tool cannot pass as a
    // fast run.
    if (pclose(p) != 0 || total == 0) {
      state.SkipWithError("the tool failed");
      return;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SqliteQueryReply(benchmark::State& state) {
  // Secrets are empty because SQLite needs only the file path.
  run_query(state, {}, request("sqlite", {{"file", sqlite_file()}}, kSelect));
}
BENCHMARK(BM_SqliteQueryReply)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Sqlite3CliJson(benchmark::State& state) {
  run_tool(state, "sqlite3 -json '" + sqlite_file() + "' '" + kSelect + "'");
}
BENCHMARK(BM_Sqlite3CliJson)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PostgresQueryReply(benchmark::State& state) {
  // The first call to postgres() runs the table setup before the timed loop, so it is not
  // measured.
  auto pg = postgres();
  if (!pg) {
    bench::skip_because(state, "no PostgreSQL test server is configured", kWithServices);
    return;
  }
  run_query(state, pg->secrets, request("postgres", pg->settings, kSelect));
}
BENCHMARK(BM_PostgresQueryReply)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PsqlRowToJson(benchmark::State& state) {
  auto pg = postgres();
  if (!pg) {
    bench::skip_because(state, "no PostgreSQL test server is configured", kWithServices);
    return;
  }
  // row_to_json(b) prints one JSON object per row. -X skips the user's psqlrc, and -A with -t
  // prints bare rows with no headers or alignment.
  run_tool(state, "psql -X -At '" + pg->psql_target + "' -c 'SELECT row_to_json(b) FROM bench_rows AS b'");
}
BENCHMARK(BM_PsqlRowToJson)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peak memory of a query that the 32 MiB byte limit stops (rows of about
// 1 KiB). Run it alone (--benchmark_filter=PeakMemory) for a clean figure:
// the peak of the process is all the kernel keeps.
void BM_PeakMemoryAt32MiB(benchmark::State& state) {
  // The path is fetched before measuring, so building the database does not happen inside the
  // measured run.
  const std::string file = sqlite_file();
  measure_sql_peak_memory(state, [&] {
    return execute_sql_request({}, request("sqlite", {{"file", file}}, "SELECT id, body FROM bench_wide"));
  });
}
// One iteration is enough because ru_maxrss only ever keeps the process's highest figure.
BENCHMARK(BM_PeakMemoryAt32MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace velloran

BENCHMARK_MAIN();
