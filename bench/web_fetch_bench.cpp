// web_fetch of a 1 MiB page from a loopback server, beside the HTTP layer
// alone and the curl tool fetching the same page in the same run. The page
// reader's hooks judge the bench server public, as the tests do.
//
//   build/bench/web_fetch_bench
#include <benchmark/benchmark.h>

#include <string>

#include "bench_server.hpp"
#include "http/client.hpp"
#include "web_fetch/web_fetch.hpp"

namespace velloran {
namespace {

constexpr std::size_t kPageBytes = 1 << 20;

const bench::BenchServer& server() {
  static const bench::BenchServer* s = new bench::BenchServer(kPageBytes, "text/html; charset=utf-8");
  return *s;
}

void BM_WebFetch(benchmark::State& state) {
  PageReaderHooks hooks;
  hooks.resolve = [](const std::string&, std::uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
    return std::vector<IpAddress>{IpAddress::v4(0x7F000001)};
  };
  hooks.judge = [](const IpAddress&, std::uint16_t port) { return port == server().port(); };
  const std::string url = "http://page.test:" + std::to_string(server().port()) + "/page";
  for (auto _ : state) {
    auto page = fetch_web_page(url, kLargestPageBytes, hooks);
    if (!page || page->body.size() != kPageBytes) {
      state.SkipWithError("web_fetch failed");
      return;
    }
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageBytes));
}
BENCHMARK(BM_WebFetch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HttpLayerOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto response = http::send(http::Request("GET", server().url("/page")));
    if (!response) {
      state.SkipWithError("send failed");
      return;
    }
    auto body = response->read_body();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageBytes));
}
BENCHMARK(BM_HttpLayerOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// One curl process per fetch, as a user would run it.
void BM_Curl(benchmark::State& state) {
  const std::string url = server().url("/page");
  for (auto _ : state) {
    if (!bench::run_quietly("curl", {"-s", url})) {
      state.SkipWithError("curl is not installed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPageBytes));
}
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velloran

BENCHMARK_MAIN();
