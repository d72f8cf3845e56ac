// Figures for reading the example file and writing the defaults.
#include <benchmark/benchmark.h>

#include "config/config.h"
#include "config/example.h"

namespace {

using tessaly::config::EXAMPLE_CONFIG;
using tessaly::config::TessalyConfig;

// Parses the example text each iteration; bytes processed give a throughput.
void BM_FromTomlStrExample(benchmark::State& state) {
  for (auto _ : state) {
    auto config = TessalyConfig::from_toml_str(EXAMPLE_CONFIG);
    benchmark::DoNotOptimize(config);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(EXAMPLE_CONFIG.size()));
}
BENCHMARK(BM_FromTomlStrExample)->Unit(benchmark::kMicrosecond);

void BM_ToTomlPrettyDefaults(benchmark::State& state) {
  // Built once outside the loop, so only serialisation is timed.
  const TessalyConfig config = TessalyConfig::defaults();
  for (auto _ : state) {
    auto text = config.to_toml_pretty();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ToTomlPrettyDefaults)->Unit(benchmark::kMicrosecond);

void BM_RoundTripDefaults(benchmark::State& state) {
  // The defaults' own text is made once; the loop times reading it back, the parse half of the
  // round trip.
  const std::string text = TessalyConfig::defaults().to_toml_pretty().value();
  for (auto _ : state) {
    auto config = TessalyConfig::from_toml_str(text);
    benchmark::DoNotOptimize(config);
  }
}
BENCHMARK(BM_RoundTripDefaults)->Unit(benchmark::kMicrosecond);

}  // namespace
