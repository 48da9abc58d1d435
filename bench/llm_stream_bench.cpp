// The model stream proxy against a local server: cancel latency with a silent
// server, line throughput beside curl reading the same stream, and 100
// streams at once. Run by hand: build/bench/llm_stream_bench
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "llm/llm_proxy.hpp"
#include "support/test_server.hpp"

// Passed to posix_spawnp in BM_CurlThroughput.
extern char** environ;

namespace velloran {
namespace {

using velloran::testing::RecordedRequest;
using velloran::testing::Reply;
using velloran::testing::TestServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Counts events and notes when the final one came; does the work the real
// emitters must do with a payload (it is built and handed over, a batch's
// buffers taken over as the window's event hub takes them) and no more.
class CountingEmitter final : public Emitter {
 public:
  // Each call counts as one event and becomes the latest final event, with its time; a non-empty
  // payload is what wakes wait_final.
  void emit(std::string_view, std::string payload) override {
    std::lock_guard lock(mutex_);
    ++count_;
    bytes_ += payload.size();
    // Only the stream's lines come in batches.
    final_at_ = Clock::now();
    final_ = payload;
    changed_.notify_all();
  }
  // Swapping first leaves the caller's batch empty; `taken` is declared before the lock, so its
  // buffers are freed after the mutex is released.
  void take_batch(std::string_view, EventBatch& batch) override {
    EventBatch taken;
    std::swap(taken, batch);
    std::lock_guard lock(mutex_);
    const bool first = count_ == 0;
    count_ += taken.size();
    for (std::size_t i = 0; i < taken.size(); ++i) bytes_ += taken[i].size();
    // Only the first event wakes waiters, since wait_first is the only wait that needs batches.
    if (first) changed_.notify_all();
  }
  bool wait_first() {
    std::unique_lock lock(mutex_);
    // False when no event arrives within 10 seconds.
    return changed_.wait_for(lock, 10s, [&] { return count_ > 0; });
  }
  Clock::time_point wait_final() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return !final_.empty(); });
    // After 30 seconds without a final event this returns whatever final_at_ holds, the default
    // time point if emit never ran.
    return final_at_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::string final_event() {
    std::lock_guard lock(mutex_);
    return final_;
  }

 private:
  // Guards every field below; count_ sums events from emit and from batches.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
  std::size_t bytes_ = 0;
  Clock::time_point final_at_;
  std::string final_;
};

void run_stream(CountingEmitter& emitter, const std::string& id, const std::string& url) {
  // Runs on the calling thread until stream_to_events returns; the stream is registered under `id`
  // first, which cancel_llm_stream(id) later names.
  stream_to_events(emitter, register_stream(id), id, "openai", http::Request("POST", url));
}

// ---- cancel latency ----------------------------------------------------------

void BM_CancelLatencySilentServer(benchmark::State& state) {
  TestServer server([](const RecordedRequest&) {
    Reply r = Reply::chunks({"data: first\n"});
    // The server sends one line and then keeps the connection open without sending or closing.
    r.end = Reply::End::silent;
    return r;
  });
  int n = 0;
  for (auto _ : state) {
    CountingEmitter emitter;
    // A new id on each iteration keeps stream ids from repeating.
    const std::string id = fmt::format("bench-cancel-{}", n++);
    std::thread t([&] { run_stream(emitter, id, server.url()); });
    // Waiting for the first line and then 5 ms puts the stream on a read that gets no data before
    // the cancel.
    emitter.wait_first();
    std::this_thread::sleep_for(5ms);  // the stream now waits on a silent socket
    const auto start = Clock::now();
    cancel_llm_stream(id);
    const auto done = emitter.wait_final();
    t.join();
    // The time runs from the cancel to the moment the final event was emitted, not to the thread's
    // join.
    state.SetIterationTime(std::chrono::duration<double>(done - start).count());
  }
}
BENCHMARK(BM_CancelLatencySilentServer)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// ---- throughput ------------------------------------------------------------------

constexpr int kLines = 200'000;
// 200,000 / 64 = 3,125 whole chunks, so no partial chunk is left for the check after the loop;
// 200,001 lines would leave a last chunk of one line.
constexpr int kLinesPerChunk = 64;

Reply sse_stream() {
  // One SSE data event ending in a blank line.
  const std::string line = R"(data: {"choices":[{"delta":{"content":"token"},"index":0}]})"
                           "\n\n";
  std::vector<std::string> pieces;
  std::string piece;
  for (int i = 1; i <= kLines; ++i) {
    piece += line;
    if (i % kLinesPerChunk == 0) {
      pieces.push_back(std::move(piece));
      piece.clear();
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  return Reply::chunks(std::move(pieces));
}

void BM_StreamThroughput(benchmark::State& state) {
  // Built once before timing; the handler returns a copy of it for each request.
  const Reply reply = sse_stream();
  TestServer server([&](const RecordedRequest&) { return reply; });
  for (auto _ : state) {
    CountingEmitter emitter;
    run_stream(emitter, "bench-throughput", server.url());
    // One event per data line plus one more, kLines + 1 in all.
    if (emitter.count() != kLines + 1) state.SkipWithError("lost lines");
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  // kIsIterationInvariantRate multiplies kLines by the iteration count and divides by the elapsed
  // time, giving lines per second.
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(kLines),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_StreamThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// The same stream read by `curl -N` into /dev/null, for comparison.
void BM_CurlThroughput(benchmark::State& state) {
  const Reply reply = sse_stream();
  TestServer server([&](const RecordedRequest&) { return reply; });
  const std::string url = server.url();
  for (auto _ : state) {
    // -N turns off curl's buffering, -o /dev/null discards the data and -X POST sends the method
    // the proxy uses.
    std::vector<std::string> args = {"curl", "-N", "-s", "-o", "/dev/null", "-X", "POST", url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // A spawn failure skips the benchmark and leaves the loop.
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("curl is not installed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(kLines),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CurlThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// ---- many streams at once ------------------------------------------------------------

std::size_t rss_kib() {
  // Scans the status file word by word and returns the number after "VmRSS:", in KiB, or 0 when
  // that key is not found.
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::size_t kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}

std::size_t thread_count() {
  std::size_t n = 0;
  // /proc/self/task holds one entry per thread of this process.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

void BM_HundredConcurrentStreams(benchmark::State& state) {
  constexpr int kStreams = 100;
  TestServer server([](const RecordedRequest&) {
    return Reply::chunks({"data: 1\n", "data: 2\n", "data: 3\n", "data: 4\n", "data: [DONE]\n"}, 100ms);
  });
  // The peaks are never reset, so they cover all iterations, while the base values are retaken at
  // the start of each iteration.
  std::size_t peak_threads = 0, peak_rss = 0, base_rss = 0, base_threads = 0, ok = 0;
  for (auto _ : state) {
    base_rss = rss_kib();
    base_threads = thread_count();
    // Each emitter sits behind a pointer, so its mutex and condition variable do not move as the
    // vector grows.
    std::vector<std::unique_ptr<CountingEmitter>> emitters;
    std::vector<std::thread> streams;
    for (int i = 0; i < kStreams; ++i) {
      emitters.push_back(std::make_unique<CountingEmitter>());
      streams.emplace_back([&, i] { run_stream(*emitters[i], fmt::format("bench-many-{}", i), server.url()); });
    }
    // Sample while they run.
    std::atomic<bool> running = true;
    // Polls every 20 ms until all stream threads are joined, so a shorter spike can be missed.
    std::thread sampler([&] {
      while (running) {
        peak_rss = std::max(peak_rss, rss_kib());
        peak_threads = std::max(peak_threads, thread_count());
        std::this_thread::sleep_for(20ms);
      }
    });
    for (auto& t : streams) t.join();
    running = false;
    sampler.join();
    ok = 0;
    // A stream counts as done when it produced exactly 6 events and its final one contains "done";
    // ok is recounted on each iteration.
    for (auto& e : emitters) ok += (e->count() == 6 && e->final_event().find("\"done\"") != std::string::npos);
  }
  state.counters["streams_done"] = static_cast<double>(ok);
  state.counters["rss_delta_kib"] = static_cast<double>(peak_rss - base_rss);
  // The stream threads themselves, the test server's connection threads and
  // the client side's; both are in this process.
  state.counters["threads_peak"] = static_cast<double>(peak_threads - base_threads);
}
BENCHMARK(BM_HundredConcurrentStreams)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace velloran

BENCHMARK_MAIN();
