// Throughput and latency of the streamed process runner's output path:
// pipe -> line reader -> escape stripping -> event payload -> emit.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "process/pipe_io.hpp"
#include "process/streamed_command.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace velloran {
namespace {

constexpr int kLines = 100'000;

// Does the work the real emitters must do with a payload (it is built and
// handed over, a batch's buffers taken over as the window's event hub takes
// them) and no more.
class CountingEmitter : public Emitter {
 public:
  void emit(std::string_view, std::string payload) override {
    bytes_ += payload.size();
    count_.fetch_add(1, std::memory_order_release);
  }
  void take_batch(std::string_view, EventBatch& batch) override {
    EventBatch taken;
    std::swap(taken, batch);
    for (std::size_t i = 0; i < taken.size(); ++i) bytes_ += taken[i].size();
    count_.fetch_add(static_cast<std::int64_t>(taken.size()), std::memory_order_release);
  }
  std::atomic<std::int64_t> count_{0};
  std::size_t bytes_ = 0;
};

// A folder with a fake "npm" that prints a prepared file of npm-like output
// (one line in ten coloured), first on PATH.
class FakeNpm {
 public:
  FakeNpm() {
    std::string output;
    for (int i = 0; i < kLines; ++i) {
      output += i % 10 == 0 ? fmt::format("\x1b[32madded\x1b[0m package {} of the deploy runtime workspace\n", i)
                            : fmt::format("npm http fetch GET 200 https://example.invalid/package-{} 12ms\n", i);
    }
    testing::write_file(dir_ / "output.txt", output);
    testing::write_executable(dir_ / "npm", "#!/bin/sh\nexec cat \"" + (dir_ / "output.txt").string() + "\"\n");
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
};

void BM_StreamedCommand100kLines(benchmark::State& state) {
  FakeNpm npm;
  for (auto _ : state) {
    CountingEmitter emitter;
    auto result = run_streamed_command(emitter, "req-bench", npm.dir().string(), "npm", {}, std::nullopt);
    if (!result || emitter.count_ != kLines + 1) state.SkipWithError("unexpected run");
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_StreamedCommand100kLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same program's output read from its pipe and split into
// lines, with nothing done per line but counting.
void BM_PipeReadAndSplitFloor(benchmark::State& state) {
  FakeNpm npm;
  const std::string program = (npm.dir() / "npm").string();
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::int64_t lines = 0;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
      for (const char* p = buffer; (p = static_cast<const char*>(std::memchr(p, '\n', buffer + n - p))) != nullptr;
           ++p) {
        ++lines;
      }
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (lines != kLines) state.SkipWithError("unexpected line count");
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_PipeReadAndSplitFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peak memory of a run whose program prints 256 MiB before it reads its
// 1 MiB of input: what the runner holds while it writes the input is
// bounded, the rest goes out as events. ru_maxrss is the process's peak, so
// run it alone (--benchmark_filter=PeakMemoryWhileInputIsWritten).
void BM_PeakMemoryWhileInputIsWritten(benchmark::State& state) {
  testing::TempDir dir;
  testing::write_executable(dir / "npm", fmt::format("#!/bin/sh\nyes {} | head -c {}\nwc -c\n", std::string(99, 'o'),
                                                     std::size_t{256} << 20));
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (dir.path().string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  const std::string input(1 << 20, 'x');
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    CountingEmitter emitter;
    auto result = run_streamed_command(emitter, "req-bench", dir.path().string(), "npm", {}, input);
    if (!result || !result->success) state.SkipWithError("unexpected run");
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_PeakMemoryWhileInputIsWritten)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One line written into the pipe until its event has been emitted.
void BM_LineToEventLatency(benchmark::State& state) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  UniqueFd write_end(fds[1]);
  CountingEmitter emitter;
  auto sink = std::make_shared<ProcessOutputSink>(emitter, "req-bench");
  std::thread reader(pump_process_output, sink, "stdout", UniqueFd(fds[0]), std::string());
  const std::string line = "npm http fetch GET 200 https://example.invalid/package 12ms\n";
  std::int64_t seen = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)write_all(write_end.get(), line);
    ++seen;
    while (emitter.count_.load(std::memory_order_acquire) < seen) {
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  write_end.reset();
  reader.join();
}
BENCHMARK(BM_LineToEventLatency)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velloran

BENCHMARK_MAIN();
