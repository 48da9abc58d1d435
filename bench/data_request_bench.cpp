// data_request against a local server sending 1 MiB, beside the HTTP layer
// alone and the curl tool fetching the same URL in the same run.
//
//   build/bench/data_request_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench_server.hpp"
#include "data/data_request.hpp"
#include "http/client.hpp"
#include "vault/memory_store.hpp"
#include "vault/secret_store.hpp"

namespace velloran {
namespace {

constexpr std::size_t kBodyBytes = 1 << 20;

const bench::BenchServer& server() {
  static const bench::BenchServer* s = new bench::BenchServer(kBodyBytes, "text/plain");
  return *s;
}

void BM_DataRequest(benchmark::State& state) {
  auto store = std::make_shared<MemoryEntryStore>();
  store->plant(EntryId{std::string(kServiceName), "conn:conn-bench:token"}, "fake-bench-token-1234");
  set_entry_store(store);
  for (auto _ : state) {
    DataRequestDto r;
    r.url = server().url("/data");
    r.method = "GET";
    // The command's two parts: its start reads the secrets, then the request.
    const std::vector<std::string> names{"token"};
    auto secrets = read_connection_secrets("conn-bench", names);
    if (!secrets) state.SkipWithError("the secrets could not be read");
    auto reply = data_request(std::move(*secrets), "conn-bench", names, AuthBearer{"token"}, r);
    if (!reply || reply->byte_count != kBodyBytes) state.SkipWithError("data_request failed");
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
}
BENCHMARK(BM_DataRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HttpLayerOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto response = http::send(http::Request("GET", server().url("/data")));
    if (!response) state.SkipWithError("send failed");
    auto body = response->read_body();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
}
BENCHMARK(BM_HttpLayerOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// One curl process per fetch of the same URL, as a user would run it.
void BM_Curl(benchmark::State& state) {
  const std::string url = server().url("/data");
  for (auto _ : state) {
    if (!bench::run_quietly("curl", {"-s", url})) {
      state.SkipWithError("curl is not installed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
}
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velloran

BENCHMARK_MAIN();
