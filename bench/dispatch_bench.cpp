// The round trip of one in-place command through argument decoding, the
// call order, body and reply encoding; the same for an unrelated command and
// a cancel while an mcp_connect to a server that never answers is pending,
// beside the same calls with nothing pending; and the headless driver's
// throughput in calls per second.
//   VELLORAN_INVOKE=build/corvek-invoke build/bench/dispatch_bench
#include <benchmark/benchmark.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "app/catalogue.hpp"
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
// pending for as long as it lives (state.range(0) == 1), or none (0).
class SilentConnect {
 public:
  SilentConnect(bool pending, const std::shared_ptr<AppHandle>& app) {
    if (!pending) return;
    const std::string args = write_json(Json{
        {"serverId", "bench-silent"},
        {"command", "/bin/sh"},
        {"args", {"-c", R"(echo $$ > "$0.part"; mv "$0.part" "$0"; exec sleep 600)", pid_file_.string()}},
        {"envKeys", Json::array()}});
    dispatch_command(testing::make_invocation("mcp_connect", args, app, [this](Outcome) { answered_.set_value(); }));
    while (!std::filesystem::exists(pid_file_)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SilentConnect() {
    if (!std::filesystem::exists(pid_file_)) return;
    pid_t pid = 0;
    std::ifstream(pid_file_) >> pid;
    if (pid > 0) ::kill(pid, SIGKILL);
    answered_.get_future().wait();
  }

 private:
  testing::TempDir dir_;
  std::filesystem::path pid_file_ = dir_ / "server.pid";
  std::promise<void> answered_;
};

void unrelated_calls(benchmark::State& state, const std::string& command, std::string_view args) {
  auto app = std::make_shared<testing::RecordingApp>();
  const SilentConnect connect(state.range(0) == 1, app);
  auto dispatch = [](Invocation&& inv) { dispatch_command(std::move(inv)); };
  for (auto _ : state) benchmark::DoNotOptimize(round_trip(dispatch, command, args, app));
}
void BM_OsVersion(benchmark::State& state) { unrelated_calls(state, "os_version", "{}"); }
void BM_CancelLlmStream(benchmark::State& state) {
  unrelated_calls(state, "cancel_llm_stream", R"({"requestId":"none"})");
}
BENCHMARK(BM_OsVersion)->ArgName("silent_connect_pending")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CancelLlmStream)->ArgName("silent_connect_pending")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_DispatchReadWorkflowFile(benchmark::State& state) {
  testing::TempDir dir;
  testing::write_file(dir / "f.json", R"({"version":1})");
  const std::string args = write_json(Json{{"path", (dir / "f.json").string()}});
  auto app = std::make_shared<testing::RecordingApp>();
  for (auto _ : state) {
    std::string out;
    dispatch_command(testing::make_invocation("read_workflow_file", args, app,
                                              [&](Outcome o) { out = std::move(o.json); }));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DispatchReadWorkflowFile);

// Calls per second through the driver: lines written in a burst, replies read.
void BM_DriverThroughput(benchmark::State& state) {
  testing::TempDir dir;
  testing::write_file(dir / "f.json", "{}");
  const std::string line = R"({"id":1,"command":"read_workflow_file","args":{"path":)" +
                           write_json(Json((dir / "f.json").string())) + "}}";
  const int calls = static_cast<int>(state.range(0));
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
