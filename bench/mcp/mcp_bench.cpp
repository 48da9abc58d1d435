// mcp_call round trips to server-everything's echo tool, ours beside the
// official TypeScript SDK client's, and the time of mcp_connect from spawn to
// tool list. Run with bench/mcp/run.sh, which installs the npm packages.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "../bench_setup.hpp"
#include "mcp/mcp_commands.hpp"
#include "process/child_process.hpp"
#include "process/pipe_io.hpp"

namespace velloran {
namespace {

namespace fs = std::filesystem;

// The hint shared by every skip in this file.
constexpr std::string_view kRunTheScript = "run bench/mcp/run.sh, which installs the MCP packages it talks to";

fs::path npm_dir() {
  const char* dir = std::getenv("VELLORAN_MCP_NPM");
  // An empty path when the variable is unset; installed() rejects that case before any file check.
  return dir ? fs::path(dir) : fs::path();
}

std::string everything_script() {
  return (npm_dir() / "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js").string();
}

// Whether the packages are there; skips `state` otherwise.
bool installed(benchmark::State& state) {
  if (bench::setting_or_skip(state, "VELLORAN_MCP_NPM", kRunTheScript) == nullptr) return false;
  // Both scripts must exist, even for benchmarks that use only one of them.
  if (!fs::exists(everything_script()) || !fs::exists(npm_dir() / "sdk_echo.mjs")) {
    bench::skip_because(state, fmt::format("the MCP packages are not in {}", npm_dir().string()), kRunTheScript);
    return false;
  }
  return true;
}

void BM_McpConnect(benchmark::State& state) {
  if (!installed(state)) return;
  for (auto _ : state) {
    // Each iteration starts a new node process and times everything up to the tool list.
    auto tools = mcp_connect("bench", "node", {everything_script(), "stdio"}, {}, std::nullopt);
    if (!tools) {
      state.SkipWithError(tools.error().c_str());
      break;
    }
    state.PauseTiming();
    // Untimed; the next iteration connects again under the same id "bench".
    mcp_disconnect("bench");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_McpConnect)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_McpCallEcho(benchmark::State& state) {
  if (!installed(state)) return;
  // One connection made outside the loop, so only the calls are timed.
  auto tools = mcp_connect("bench", "node", {everything_script(), "stdio"}, {}, std::nullopt);
  if (!tools) {
    state.SkipWithError(tools.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto reply = mcp_call("bench", "echo", R"({"message":"hello"})");
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(reply->text.data());
  }
  // Ends the server started above, also after an error has left the loop.
  mcp_disconnect("bench");
}
BENCHMARK(BM_McpCallEcho)->Unit(benchmark::kMicrosecond);

// The SDK client runs in its own Node process; it times batches of calls
// itself, so only the calls are counted, not our talk with it.
void BM_SdkCallEcho(benchmark::State& state) {
  if (!installed(state)) return;
  ChildOptions options;
  options.program = "node";
  options.args = {(npm_dir() / "sdk_echo.mjs").string(), everything_script()};
  options.stdin_mode = Stdio::pipe;
  options.stdout_mode = Stdio::pipe;
  auto child = ChildProcess::start(options);
  if (!child) {
    state.SkipWithError(child.error().c_str());
    return;
  }
  UniqueFd input = child->take_stdin();
  UniqueFd output = child->take_stdout();
  LineReader lines(output.get());
  // The child's first line must be "ready"; the outer optional fails on a read error and the inner
  // one is empty at end of stream.
  auto ready = lines.next_line();
  if (!ready || !*ready || **ready != "ready") {
    state.SkipWithError("the SDK client did not start");
    return;
  }
  constexpr std::int64_t kBatch = 100;
  // Each pass counts 100 iterations: it asks the child for 100 calls and reads back the elapsed
  // time in nanoseconds. For example, "2500000" becomes 0.0025 s, or 25 µs per call.
  while (state.KeepRunningBatch(kBatch)) {
    if (!write_all(input.get(), std::to_string(kBatch) + "\n")) break;
    auto elapsed = lines.next_line();
    if (!elapsed || !*elapsed) {
      state.SkipWithError("the SDK client stopped");
      break;
    }
    state.SetIterationTime(std::stod(**elapsed) / 1e9);
  }
  // Closing the child's stdin gives it end of input before the wait.
  input.reset();
  (void)child->wait();
}
BENCHMARK(BM_SdkCallEcho)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace
}  // namespace velloran

int main(int argc, char** argv) {
  // A write to a child that has exited then fails with an error instead of ending the benchmark
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
