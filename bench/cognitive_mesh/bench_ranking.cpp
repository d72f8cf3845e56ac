// Ranking cost: 1,000 candidates with mixed statistics, as the router ranks a capability list.
#include <benchmark/benchmark.h>

#include <random>

#include "cognitive_mesh/registry.h"
#include "cognitive_mesh/router.h"

namespace {

using namespace tessaly::cognitive_mesh;

ModelTable make_table(std::size_t n) {
  ModelTable t;
  // A fixed seed gives every run the same table.
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i < n; ++i) {
    ModelEntry e;
    // Models spread over seven endpoints; for example, i = 9 gives "endpoint-2/model-9".
    e.id = "endpoint-" + std::to_string(i % 7) + "/model-" + std::to_string(i);
    e.display_name = "Model " + std::to_string(i);
    e.endpoint_name = "endpoint-" + std::to_string(i % 7);
    e.api_model = "model-" + std::to_string(i);
    // Every entry has Coding, so `with_capability(Coding)` returns all n entries.
    e.capabilities = {ModelCapability::General, ModelCapability::Coding};
    e.request_count = rng() % 20;
    // Failures range from 0 to request_count, so the failure rate stays within 0 to 1; zero
    // requests give zero failures without drawing a number.
    e.failure_count = e.request_count == 0 ? 0 : rng() % (e.request_count + 1);
    e.avg_latency_ms = rng() % 50;
    t.insert(std::move(e));
  }
  return t;
}

void BM_RankOnly(benchmark::State& state) {
  const ModelTable table = make_table(static_cast<std::size_t>(state.range(0)));
  std::vector<ModelEntry> list;
  for (auto _ : state) {
    // Copying the list and freeing the previous one stay out of the timing, which leaves only
    // `rank_candidates` measured.
    state.PauseTiming();
    list = table.with_capability(ModelCapability::Coding);  // frees the last list untimed
    state.ResumeTiming();
    rank_candidates(list);
    benchmark::DoNotOptimize(list.data());
  }
}
BENCHMARK(BM_RankOnly)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The list copy the registry hands out, plus the ranking.
void BM_ListAndRank(benchmark::State& state) {
  const ModelTable table = make_table(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Here the copy and its destruction at the end of the iteration are both timed.
    std::vector<ModelEntry> list = table.with_capability(ModelCapability::Coding);
    rank_candidates(list);
    benchmark::DoNotOptimize(list.data());
  }
}
BENCHMARK(BM_ListAndRank)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
