// The round trip of one in-place command through argument decoding, the
// call order, body and reply encoding; the same for an unrelated command and
// a cancel while an mcp_connect to a server that never answers is pending
// (alone, or with 50,000 mcp_calls queued behind it), beside the same calls
// with nothing pending; the time to drain 10,000 and 50,000 queued calls;
// and the headless driver's throughput in calls per second.
//   VELLORAN_INVOKE=build/corvek-invoke build/bench/dispatch_bench
#include <benchmark/benchmark.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "app/catalogue.hpp"
#include "bench_setup.hpp"
#include "support/driver_process.hpp"
#include "support/invoke.hpp"
#include "support/temp_dir.hpp"

namespace velloran {
namespace {

std::string echo(const std::string& text) { return text; }
using Echo = Signature<"echo_in_place", Runs::in_place, touches_nothing, Text<"text">>;
constexpr CommandEntry kTable[] = {bound<Echo, &echo>()};

// Dispatches one call and waits for its answer.
template <typename Dispatch>
std::string round_trip(Dispatch dispatch, const std::string& command, std::string_view args,
                       const std::shared_ptr<AppHandle>& app) {
  std::promise<std::string> answer;
  dispatch(testing::make_invocation(command, args, app, [&](Outcome o) { answer.set_value(std::move(o.json)); }));
  return answer.get_future().get();
}

// Parse of the page's JSON, decode, the call order, a trivial body on a
// worker, encode, respond.
void BM_DispatchTrivialInPlace(benchmark::State& state) {
  auto app = std::make_shared<testing::RecordingApp>();
  auto dispatch = [](Invocation&& inv) { dispatch_in(kTable, std::move(inv)); };
  for (auto _ : state) benchmark::DoNotOptimize(round_trip(dispatch, "echo_in_place", R"({"text":"hello"})", app));
}
BENCHMARK(BM_DispatchTrivialInPlace);

// An mcp_connect to a server that notes its process id and never answers,
// pending for as long as it lives, with `queued` mcp_calls behind it; or
// nothing pending at all.
class SilentConnect {
 public:
  SilentConnect(bool pending, const std::shared_ptr<AppHandle>& app, int queued = 0) : queued_(queued) {
    if (!pending) return;
    const std::string args = write_json(Json{
        {"serverId", "bench-silent"},
        {"command", "/bin/sh"},
        {"args", {"-c", R"(echo $$ > "$0.part"; mv "$0.part" "$0"; exec sleep 600)", pid_file_.string()}},
        {"envKeys", Json::array()}});
    dispatch_command(testing::make_invocation("mcp_connect", args, app, [this](Outcome) { answered_.set_value(); }));
    const std::string call = R"({"serverId":"bench-silent","name":"echo","argumentsJson":"{}"})";
    for (int i = 0; i < queued; ++i) {
      dispatch_command(testing::make_invocation("mcp_call", call, app, [this](Outcome) {
        if (++calls_answered_ == queued_) all_calls_answered_.set_value();
      }));
    }
    while (!std::filesystem::exists(pid_file_)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Kills the server and waits until the connect and every call behind it
  // have their answers.
  void end() {
    if (ended_ || !std::filesystem::exists(pid_file_)) return;
    ended_ = true;
    pid_t pid = 0;
    std::ifstream(pid_file_) >> pid;
    if (pid > 0) ::kill(pid, SIGKILL);
    answered_.get_future().wait();
    if (queued_ > 0) all_calls_answered_.get_future().wait();
  }
  ~SilentConnect() { end(); }

 private:
  testing::TempDir dir_;
  std::filesystem::path pid_file_ = dir_ / "server.pid";
  std::promise<void> answered_;
  const int queued_;
  std::atomic<int> calls_answered_ = 0;
  std::promise<void> all_calls_answered_;
  bool ended_ = false;
};

// Arg 0: nothing pending; 1: a silent connect; 2: a silent connect with
// 50,000 mcp_calls queued behind it.
constexpr int kQueuedBehind = 50'000;
void unrelated_calls(benchmark::State& state, const std::string& command, std::string_view args) {
  auto app = std::make_shared<testing::RecordingApp>();
  const auto pending = state.range(0);
  SilentConnect connect(pending >= 1, app, pending == 2 ? kQueuedBehind : 0);
  auto dispatch = [](Invocation&& inv) { dispatch_command(std::move(inv)); };
  for (auto _ : state) benchmark::DoNotOptimize(round_trip(dispatch, command, args, app));
}
void BM_OsVersion(benchmark::State& state) { unrelated_calls(state, "os_version", "{}"); }
void BM_CancelLlmStream(benchmark::State& state) {
  unrelated_calls(state, "cancel_llm_stream", R"({"requestId":"none"})");
}
BENCHMARK(BM_OsVersion)->ArgName("pending")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CancelLlmStream)->ArgName("pending")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// N mcp_calls queued behind a connect to a silent server, drained once the
// server is killed: the time from the kill to the last answer. Each call
// waits for the one before it (they share the MCP registry), so the cost
// of ending one step and starting the next is what this measures.
void BM_DrainQueuedMcpCalls(benchmark::State& state) {
  auto app = std::make_shared<testing::RecordingApp>();
  const int queued = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    {
      SilentConnect connect(true, app, queued);
      state.ResumeTiming();
      connect.end();
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * queued);
}
BENCHMARK(BM_DrainQueuedMcpCalls)
    ->ArgName("queued")
    ->Arg(10'000)
    ->Arg(50'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_DispatchReadWorkflowFile(benchmark::State& state) {
  testing::TempDir dir;
  testing::write_file(dir / "f.json", R"({"version":1})");
  const std::string args = write_json(Json{{"path", (dir / "f.json").string()}});
  auto app = std::make_shared<testing::RecordingApp>();
  auto dispatch = [](Invocation&& inv) { dispatch_command(std::move(inv)); };
  for (auto _ : state) benchmark::DoNotOptimize(round_trip(dispatch, "read_workflow_file", args, app));
}
BENCHMARK(BM_DispatchReadWorkflowFile);

// Calls per second through the driver: lines written in a burst, replies read.
void BM_DriverThroughput(benchmark::State& state) {
  testing::TempDir dir;
  testing::write_file(dir / "f.json", "{}");
  const std::string line = R"({"id":1,"command":"read_workflow_file","args":{"path":)" +
                           write_json(Json((dir / "f.json").string())) + "}}";
  const int calls = static_cast<int>(state.range(0));
  if (bench::setting_or_skip(state, "VELLORAN_INVOKE",
                             "name the driver to time, as in VELLORAN_INVOKE=build/corvek-invoke "
                             "build/bench/dispatch_bench") == nullptr) {
    return;
  }
  for (auto _ : state) {
    testing::DriverProcess driver;
    std::thread writer([&] {
      for (int i = 0; i < calls; ++i) driver.send_line(line);
      driver.close_input();
    });
    for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(driver.next());
    writer.join();
    driver.wait();
  }
  state.SetItemsProcessed(state.iterations() * calls);
}
BENCHMARK(BM_DriverThroughput)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace velloran

BENCHMARK_MAIN();
