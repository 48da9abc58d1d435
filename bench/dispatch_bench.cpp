// The cost of one in-place command through argument decoding, body and reply
// encoding, and the headless driver's throughput in calls per second.
//   VELLORAN_INVOKE=build/corvek-invoke build/bench/dispatch_bench
#include <benchmark/benchmark.h>

#include <chrono>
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

// Parse of the page's JSON, decode, a trivial body, encode, respond.
void BM_DispatchTrivialInPlace(benchmark::State& state) {
  auto app = std::make_shared<testing::RecordingApp>();
  for (auto _ : state) {
    std::string out;
    dispatch_in(kTable, testing::make_invocation("echo_in_place", R"({"text":"hello"})", app,
                                                 [&](Outcome o) { out = std::move(o.json); }));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DispatchTrivialInPlace);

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
