// A benchmark run without the setting or the helper it needs ends normally
// and says what to set or run, instead of dying (an uncaught error) or
// failing for a reason that misleads (a server that "did not answer").
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/run_child.hpp"

namespace velloran {
namespace {

std::string bench_path(const std::string& name) {
  const char* dir = std::getenv("VELLORAN_BENCH_DIR");
  if (dir == nullptr) throw std::runtime_error("VELLORAN_BENCH_DIR is not set");
  return std::string(dir) + "/" + name;
}

struct Case {
  std::vector<std::string> argv;  // the benchmark and its options
  std::vector<std::string> env;   // what is taken away
  std::string says;               // what the skip tells, in full
};

TEST(BenchmarkSkips, EachSaysWhatToSetOrRun) {
  const Case cases[] = {
      {{"dispatch_bench", "--benchmark_filter=DriverThroughput"},
       {"-VELLORAN_INVOKE"},
       "VELLORAN_INVOKE is not set: name the driver to time, as in VELLORAN_INVOKE=build/corvek-invoke "
       "build/bench/dispatch_bench."},
      {{"mcp_bench"},
       {"-VELLORAN_MCP_NPM"},
       "VELLORAN_MCP_NPM is not set: run bench/mcp/run.sh, which installs the MCP packages it talks to."},
      {{"mcp_bench", "--benchmark_filter=McpCallEcho"},
       {"VELLORAN_MCP_NPM=/nonexistent"},
       "the MCP packages are not in /nonexistent: run bench/mcp/run.sh, which installs the MCP packages it talks "
       "to."},
      {{"vault_bench"},
       {"-VELLORAN_TEST_SECRET_SERVICE"},
       "VELLORAN_TEST_SECRET_SERVICE is not set: it writes to the keyring, so it runs on a throw-away one: "
       "tools/dev/with-services.sh build/bench/vault_bench."},
      {{"sql_bench", "--benchmark_filter=Postgres|Psql"},
       {"-VELLORAN_TEST_PG_HOST"},
       "no PostgreSQL test server is configured: run it under tools/dev/with-services.sh, which starts one "
       "(tools/dev/with-services.sh build/bench/sql_bench)."},
      {{"shell_bench"},
       {"-DISPLAY", "-WAYLAND_DISPLAY"},
       "shell_bench skipped: it needs a display; run it on the desktop, or under xvfb-run -a build/bench/shell_bench"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = c.argv;
    argv[0] = bench_path(argv[0]);
    const testing::ChildResult r = testing::run_child(argv, c.env, "", std::chrono::seconds(120));
    EXPECT_EQ(r.status, 0) << c.argv[0] << "\n" << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << c.argv[0] << "\n" << r.out << r.err;
  }
}

}  // namespace
}  // namespace velloran
