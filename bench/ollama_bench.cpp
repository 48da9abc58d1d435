// The Ollama commands against local servers: pull progress lines per second
// into events beside `curl -N` reading the same stream, and the installer's
// download and verification of a 100 MB archive beside `curl -o` followed by
// `sha256sum`. Run by hand: build/bench/ollama_bench
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "ollama/ollama_install.hpp"
#include "ollama/ollama_pull.hpp"
#include "ollama/sha256.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

// Passed to posix_spawnp so that curl, sh and sha256sum run with this process's environment, PATH
// included.
extern char** environ;

namespace velloran {
namespace {

using velloran::testing::RecordedRequest;
using velloran::testing::Reply;
using velloran::testing::TempDir;
using velloran::testing::TestServer;

// Counts events; builds nothing more than the real emitters are handed.
class CountingEmitter final : public Emitter {
 public:
  // Counts every event and sums its payload size; the atomics let these totals be read once
  // run_pull has returned.
  void emit(std::string_view, std::string payload) override {
    ++count;
    bytes += payload.size();
  }
  std::atomic<std::size_t> count{0};
  std::atomic<std::size_t> bytes{0};
};

// Spawns args[0], found through PATH, and waits for it. Returns true only on exit status 0; a
// failed spawn returns false. The argv pointers point into args, which lives until the call
// returns.
bool run_tool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- pull progress -------------------------------------------------------------

constexpr int kLines = 200'000;
// 200,000 lines in groups of 100 gives 2,000 chunks.
constexpr int kLinesPerPiece = 100;

Reply pull_stream() {
  std::vector<std::string> pieces;
  std::string piece;
  // completed grows by 23,306 per line. At i = 200,000 it is 4,661,200,000, just under the total
  // of 4,661,211,808.
  for (int i = 1; i <= kLines; ++i) {
    piece += fmt::format(
        R"({{"status":"pulling 8eeb52dfb3bb","digest":"sha256:8eeb52dfb3bb","total":4661211808,"completed":{}}})"
        "\n",
        static_cast<std::uint64_t>(i) * 23'306);
    // 200,000 is a multiple of 100, so no partial piece is left over after the loop.
    if (i % kLinesPerPiece == 0) {
      pieces.push_back(std::move(piece));
      piece.clear();
    }
  }
  return Reply::chunks(std::move(pieces));
}

void BM_PullProgressLines(benchmark::State& state) {
  // Built once, outside the timed loop. The handler ignores the request, so every path returns a
  // copy of the same stream.
  const Reply reply = pull_stream();
  TestServer server([&](const RecordedRequest&) { return reply; });
  for (auto _ : state) {
    CountingEmitter emitter;
    if (!run_pull(emitter, "bench-pull", "llama3", server.url(""), register_pull("bench-pull"))) {
      state.SkipWithError("the pull failed");
    }
    // The run must produce one event per progress line plus one more; any other count marks the
    // run as an error.
    if (emitter.count != kLines + 1) state.SkipWithError("lost lines");
  }
  // The rate counter multiplies 200,000 by the iteration count and divides by elapsed time, giving
  // lines per second.
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(kLines),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PullProgressLines)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_CurlPullStream(benchmark::State& state) {
  const Reply reply = pull_stream();
  TestServer server([&](const RecordedRequest&) { return reply; });
  for (auto _ : state) {
    // -N turns off curl's output buffering, and the body is discarded. The loop breaks after the
    // first failure instead of repeating it.
    if (!run_tool({"curl", "-N", "-s", "-o", "/dev/null", "-X", "POST", "-d", R"({"name":"llama3"})",
                   server.url("/api/pull")})) {
      state.SkipWithError("curl is missing or failed");
      break;
    }
  }
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(kLines),
                                                     benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CurlPullStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// ---- installer download and verification ----------------------------------------

constexpr std::size_t kArchiveBytes = 100'000'000;

// Built on first use and kept for the whole run. The fixed seed 17 gives the same bytes every run,
// and 100,000,000 is a multiple of 8, so every byte is written.
const std::string& archive() {
  static const std::string bytes = [] {
    std::string out(kArchiveBytes, '\0');
    std::mt19937_64 random(17);
    for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
      const std::uint64_t v = random();
      std::memcpy(out.data() + i, &v, 8);
    }
    return out;
  }();
  return bytes;
}

Reply archive_reply() {
  std::vector<std::string> pieces;
  // Cuts the archive into 1 MiB pieces: 95 full pieces plus a last piece of 385,280 bytes.
  for (std::size_t at = 0; at < archive().size(); at += 1 << 20) pieces.push_back(archive().substr(at, 1 << 20));
  Reply r;
  r.body = std::move(pieces);
  return r;
}

// Download, percentage events and SHA-256; the install stops at the
// comparison (the list holds another sum), before anything is unpacked.
void BM_InstallerDownloadAndVerify(benchmark::State& state) {
  const Reply reply = archive_reply();
  // 64 zeros is the length of a SHA-256 hex sum, so the comparison runs only after the whole
  // archive has been hashed.
  const std::string list = std::string(64, '0') + "  ollama-linux-amd64.tar.zst\n";
  TestServer server([&](const RecordedRequest& r) {
    // Requests for the checksum list get the list; every other target gets the archive.
    return r.target == "/sha256sum.txt" ? Reply::text(200, list) : reply;
  });
  TempDir dir;
  InstallSetup setup;
  setup.archive_url = server.url("/download/ollama-linux-amd64.tar.zst");
  setup.checksums_url = server.url("/sha256sum.txt");
  setup.daemon_address = "http://127.0.0.1:1";
  setup.temp_dir = dir.path();
  setup.data_dir = dir / "data";
  std::size_t events = 0;
  for (auto _ : state) {
    CountingEmitter emitter;
    auto r = install_ollama(claim_install(), emitter, "bench-install", setup);
    // A successful install also counts as a failure here. The error text must match exactly.
    if (r || r.error() != "The downloaded Ollama archive does not match its published checksum.") {
      state.SkipWithError("the download did not reach the check");
    }
    // Only the last iteration's event count is reported.
    events = emitter.count;
  }
  // Iterations times 100,000,000 bytes, so the report shows download-and-hash throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveBytes));
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_InstallerDownloadAndVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_CurlAndSha256sum(benchmark::State& state) {
  const Reply reply = archive_reply();
  TestServer server([&](const RecordedRequest&) { return reply; });
  TempDir dir;
  const std::string file = (dir / "archive").string();
  for (auto _ : state) {
    if (!run_tool({"curl", "-s", "-o", file, server.url("/download/x")}) ||
        !run_tool({"sh", "-c", "sha256sum \"$0\" > /dev/null", file})) {
      state.SkipWithError("curl or sha256sum is missing or failed");
      break;
    }
    // Removes the file so the next iteration's curl writes it from scratch.
    std::filesystem::remove(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveBytes));
}
BENCHMARK(BM_CurlAndSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace velloran

// Provides main, which runs every registered benchmark.
BENCHMARK_MAIN();
