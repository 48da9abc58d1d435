// Write and read latency of the vault on the Secret Service the session bus
// offers. Run it on a throw-away keyring:
//   tools/dev/with-services.sh build/bench/vault_bench
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "bench_setup.hpp"
#include "vault/secret_service_store.hpp"
#include "vault/secret_store.hpp"

namespace velloran {
namespace {

// The process id keeps concurrent runs apart; for pid 4242 and name "read" the key is
// "mcp:vault-bench-4242:read".
std::string bench_key(std::string_view name) { return fmt::format("mcp:vault-bench-{}:{}", ::getpid(), name); }

// Only the length matters; the content is the letter v repeated.
std::string value_of(std::size_t chars) { return std::string(chars, 'v'); }

// The benchmarks write to the keyring, so they run only on the throw-away one
// that tools/dev/with-services.sh starts, never on the user's own.
bool on_throwaway_keyring(benchmark::State& state) {
  // The check passes only when setting_or_skip returns a non-null value for
  // VELLORAN_TEST_SECRET_SERVICE.
  return bench::setting_or_skip(state, "VELLORAN_TEST_SECRET_SERVICE",
                                "it writes to the keyring, so it runs on a throw-away one: "
                                "tools/dev/with-services.sh build/bench/vault_bench") != nullptr;
}

// The static initialiser installs the SecretServiceStore once, thread-safely, on the first call.
// Later calls do nothing, so every vault benchmark shares one store.
void use_secret_service() {
  static const bool once = [] {
    set_entry_store(std::make_shared<SecretServiceStore>());
    return true;
  }();
  (void)once;
}

// Every iteration writes the same key, so after the first pass the figure is for overwriting an
// existing entry. Deleting the key afterwards ignores its result.
void write(benchmark::State& state) {
  if (!on_throwaway_keyring(state)) return;
  use_secret_service();
  const std::string key = bench_key("write");
  const std::string value = value_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (auto r = write_secret(key, value); !r) state.SkipWithError(r.error().c_str());
  }
  (void)delete_secret(key);
}

void read(benchmark::State& state) {
  if (!on_throwaway_keyring(state)) return;
  use_secret_service();
  const std::string key = bench_key("read");
  // The value is stored before the loop, so only read_secret is timed.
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

// The floors: libsecret's own simple calls, one per item the vault keeps for
// the value (a value of 5,000 characters is five chunks and a manifest), with
// the same attributes and label, so that ours and the floor write and read the
// same items.
const SecretSchema* floor_schema() {
  // SECRET_SCHEMA_DONT_MATCH_NAME makes lookups match on the service and username attributes
  // alone. The null entry ends the attribute list, and the trailing nullptrs fill the remaining
  // fields.
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

// A value up to kChunkChars is one item; a longer one needs the ceiling of chars / kChunkChars
// chunks plus a manifest. So kChunkChars + 1 characters gives 2 chunks plus 1 manifest, which is 3
// items.
std::size_t items_for(std::size_t chars) {
  return chars <= kChunkChars ? 1 : (chars + kChunkChars - 1) / kChunkChars + 1;
}

// The index goes into the username attribute, so each floor item is a separate keyring entry.
std::string floor_user(std::string_view name, std::size_t i) { return fmt::format("{}-{}", bench_key(name), i); }

bool floor_store(const std::string& user, const std::string& value) {
  GError* error = nullptr;
  const std::string label = user + ".corvek-velloran";
  const gboolean ok = secret_password_store_sync(floor_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 value.c_str(), nullptr, &error, "service", "corvek-velloran",
                                                 "username", user.c_str(), nullptr);
  // The GError is freed when present, and success is judged from ok alone.
  if (error != nullptr) g_error_free(error);
  return ok != FALSE;
}

// Items are removed by their attributes; errors from the clear calls are not checked.
void floor_clear(std::string_view name, std::size_t items) {
  for (std::size_t i = 0; i < items; ++i) {
    const std::string user = floor_user(name, i);
    secret_password_clear_sync(floor_schema(), nullptr, nullptr, "service", "corvek-velloran", "username", user.c_str(),
                               nullptr);
  }
}

void floor_write(benchmark::State& state) {
  if (!on_throwaway_keyring(state)) return;
  const auto chars = static_cast<std::size_t>(state.range(0));
  const std::size_t items = items_for(chars);
  // Every floor item stores the same chunk of min(chars, kChunkChars) characters.
  const std::string chunk = value_of(std::min(chars, kChunkChars));
  for (auto _ : state) {
    for (std::size_t i = 0; i < items; ++i) {
      if (!floor_store(floor_user("floor-write", i), chunk)) state.SkipWithError("store failed");
    }
  }
  floor_clear("floor-write", items);
}

void floor_read(benchmark::State& state) {
  if (!on_throwaway_keyring(state)) return;
  const auto chars = static_cast<std::size_t>(state.range(0));
  const std::size_t items = items_for(chars);
  const std::string chunk = value_of(std::min(chars, kChunkChars));
  // All items are stored before the timed loop, so only the lookups are measured.
  for (std::size_t i = 0; i < items; ++i) {
    if (!floor_store(floor_user("floor-read", i), chunk)) {
      state.SkipWithError("store failed");
      return;
    }
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < items; ++i) {
      const std::string user = floor_user("floor-read", i);
      gchar* value = secret_password_lookup_sync(floor_schema(), nullptr, nullptr, "service", "corvek-velloran",
                                                 "username", user.c_str(), nullptr);
      if (value == nullptr) state.SkipWithError("lookup failed");
      secret_password_free(value);
    }
  }
  floor_clear("floor-read", items);
}

// Argument 40 is a single item and 5000 spans several; each vault benchmark sits beside its floor
// at the same sizes.
BENCHMARK(write)->Arg(40)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(floor_write)->Arg(40)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(read)->Arg(40)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(floor_read)->Arg(40)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velloran

BENCHMARK_MAIN();
