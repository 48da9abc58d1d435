// Write and read latency of the vault on the Secret Service the session bus
// offers. Run it on a throw-away keyring:
//   tools/dev/with-services.sh build/bench/vault_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "vault/secret_service_store.hpp"
#include "vault/secret_store.hpp"

namespace velloran {
namespace {

std::string bench_key(std::string_view name) { return fmt::format("mcp:vault-bench-{}:{}", ::getpid(), name); }

std::string value_of(std::size_t chars) { return std::string(chars, 'v'); }

void use_secret_service() {
  static const bool once = [] {
    set_entry_store(std::make_shared<SecretServiceStore>());
    return true;
  }();
  (void)once;
}

void write(benchmark::State& state) {
  use_secret_service();
  const std::string key = bench_key("write");
  const std::string value = value_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (auto r = write_secret(key, value); !r) state.SkipWithError(r.error().c_str());
  }
  (void)delete_secret(key);
}

void read(benchmark::State& state) {
  use_secret_service();
  const std::string key = bench_key("read");
  if (auto r = write_secret(key, value_of(static_cast<std::size_t>(state.range(0)))); !r) {
    state.SkipWithError(r.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = read_secret(key);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  (void)delete_secret(key);
}

BENCHMARK(write)->Arg(40)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(read)->Arg(40)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velloran

BENCHMARK_MAIN();
