// Key derivation: 10,001 chained SHA-256 computations over a password and a 32-byte salt, as
// the node runs it once at every start. Target: 5 ms or less.
#include <benchmark/benchmark.h>

#include "security/security_manager.h"

namespace {

void BM_DeriveKey(benchmark::State& state) {
  tessaly::security::Salt salt{};
  for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i + 1);
  for (auto _ : state) {
    auto key = tessaly::security::derive_key("hunter2", salt);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_DeriveKey)->Unit(benchmark::kMillisecond);

}  // namespace
