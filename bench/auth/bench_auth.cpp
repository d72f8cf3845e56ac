// The allowed path of the API-key check with 100,000 recorded uses in the day window (target:
// 2 µs or less), for a configured key and for a stored key. The clock is injected so that the
// uses spread over the day; the calls run on the benchmark's own thread.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "auth/auth.h"
#include "common/log.h"
#include "common/runtime.h"
#include "support/temp_dir.h"

namespace {

using namespace tessaly;

constexpr std::int64_t kStep = 100'000'000;  // 0.1 s between uses: 100,000 within 2.8 hours

asio::awaitable<void> run(benchmark::State& state, bool stored) {
  log::Logger::instance().install(log::Filter::nothing(), false);
  testing::TempDir dir;
  std::int64_t now = 0;
  auto manager = auth::AuthManager::open(dir / "auth_keys.db", true, [&] { return now; });
  if (!manager) {
    state.SkipWithError(manager.error().message().c_str());
    co_return;
  }
  config::AuthConfig config;
  // Limits that the run never reaches, so every use stays recorded in the day window.
  config.rate_limits.personal_rpm = 0;
  config.rate_limits.personal_rpd = 100'000'000;
  std::string key = "configured-key";
  if (stored) {
    auto issued = (*manager)->generate_key("bench", auth::Tier::Personal);
    if (!issued) {
      state.SkipWithError(issued.error().message().c_str());
      co_return;
    }
    key = issued->key;
  } else {
    config.api_keys = {key};
  }
  for (int i = 0; i < 100'000; ++i) {
    now += kStep;
    co_await (*manager)->check_request(key, config);
  }
  for (auto _ : state) {
    now += kStep;
    auto decision = co_await (*manager)->check_request(key, config);
    benchmark::DoNotOptimize(decision);
  }
}

void BM_CheckRequestConfiguredKey(benchmark::State& state) { Runtime::run_here(run(state, false)); }
void BM_CheckRequestStoredKey(benchmark::State& state) { Runtime::run_here(run(state, true)); }
BENCHMARK(BM_CheckRequestConfiguredKey);
BENCHMARK(BM_CheckRequestStoredKey);

}  // namespace
