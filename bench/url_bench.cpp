// URL parsing over every input of the URL conformance data (with its base
// where it has one, href written), beside Node's built-in URL parsing the
// same set in the same run (node must be on PATH); valid_only:1 takes only
// the inputs that parse, since a failure throws in JavaScript.
//
//   build/bench/url_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/url_conformance.hpp"
#include "url/url.hpp"

namespace velloran {
namespace {

struct Input {
  std::string input;
  std::optional<std::string> base;
  bool valid = true;  // the data expects it to parse
};

const std::vector<Input>& inputs() {
  static const std::vector<Input> all = [] {
    std::vector<Input> out;
    auto data = testing::load_url_conformance("wpt-urltestdata.json");
    if (!data) return out;
    for (const Json& c : *data) {
      if (!c.is_object()) continue;
      out.push_back({c["input"].get<std::string>(),
                     c["base"].is_null() ? std::nullopt : std::optional(c["base"].get<std::string>()),
                     !c.value("failure", false)});
    }
    return out;
  }();
  return all;
}

// Argument 0: every input; 1: only those that parse.
void BM_UrlParse(benchmark::State& state) {
  std::vector<Input> set = inputs();
  if (state.range(0) == 1) std::erase_if(set, [](const Input& i) { return !i.valid; });
  if (set.empty()) {
    state.SkipWithError("the conformance data could not be read");
    return;
  }
  std::size_t sink = 0;
  for (auto _ : state) {
    for (const Input& i : set) {
      auto url = i.base ? url::parse(i.input, std::string_view(*i.base)) : url::parse(i.input);
      sink += url ? url->href().size() : 1;
    }
  }
  benchmark::DoNotOptimize(sink);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * set.size()));
}
BENCHMARK(BM_UrlParse)->ArgName("valid_only")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One node process per iteration, timed by itself after a warm-up, so that
// start-up and compilation do not count.
void BM_NodeUrl(benchmark::State& state) {
  constexpr int kRounds = 200;
  const char* env = std::getenv("VELLORAN_URL_CONFORMANCE");
  const std::string file = std::string(env != nullptr ? env : VELLORAN_URL_CONFORMANCE_DIR) + "/wpt-urltestdata.json";
  const std::string command = "node " VELLORAN_BENCH_SOURCE_DIR "/url_node.js '" + file + "' " +
                              std::to_string(kRounds) + (state.range(0) == 1 ? " valid" : "");
  std::int64_t urls = 0;
  for (auto _ : state) {
    FILE* out = ::popen(command.c_str(), "r");
    char line[256] = {};
    const bool read = out != nullptr && std::fgets(line, sizeof line, out) != nullptr;
    if (out != nullptr) ::pclose(out);
    auto report = read ? parse_json(line) : std::unexpected(std::string("no output"));
    if (!report || !report->value.contains("ns")) {
      state.SkipWithError("node did not run: it needs Node.js on PATH (tools/dev/deps.sh test installs it)");
      return;
    }
    state.SetIterationTime(report->value["ns"].get<double>() / 1e9);
    urls += report->value["urls"].get<std::int64_t>();
  }
  state.SetItemsProcessed(urls);
}
BENCHMARK(BM_NodeUrl)
    ->ArgName("valid_only")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace
}  // namespace velloran

BENCHMARK_MAIN();
