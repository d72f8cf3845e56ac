// Memory store costs: `store` pays one synced write. Its comparison with a bare synced RocksDB
// put of the same size runs both in one loop, in alternating order, so that both see the same
// disk at the same moment and neither always follows the other's sync; it reports the medians
// and their ratio (which should stay close to 1). Timing them in separate benchmarks would
// compare two different minutes of a shared disk.
#include <benchmark/benchmark.h>
#include <rocksdb/db.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/uuid.h"
#include "memory_store/memory_store.h"

namespace {

struct BenchDir {
  std::filesystem::path path;
  BenchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tessaly-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The store alone.
void BM_MemoryStoreStore(benchmark::State& state) {
  tessaly::log::Logger::instance().install(tessaly::log::Filter::nothing(), false);
  BenchDir dir;
  auto store = tessaly::memory_store::MemoryStore::with_storage_path((dir.path / "m.db").string());
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  const std::string content(200, 'x');
  for (auto _ : state) {
    auto id = store->store(content);
    if (!id) state.SkipWithError(id.error().message().c_str());
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_MemoryStoreStore)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The bare put writes the same bytes straight through RocksDB with `sync`: no wrapper, no JSON.
void BM_StoreBesideBareSyncedPut(benchmark::State& state) {
  tessaly::log::Logger::instance().install(tessaly::log::Filter::nothing(), false);
  BenchDir dir;
  auto store = tessaly::memory_store::MemoryStore::with_storage_path((dir.path / "m.db").string());
  rocksdb::Options options;
  options.create_if_missing = true;
  rocksdb::DB* raw = nullptr;
  if (!store || !rocksdb::DB::Open(options, (dir.path / "r.db").string(), &raw).ok()) {
    state.SkipWithError("open failed");
    return;
  }
  std::unique_ptr<rocksdb::DB> db(raw);
  rocksdb::WriteOptions write;
  write.sync = true;
  const std::string content(200, 'x');
  const std::string value(290, 'x');  // about the size of a stored entry
  using Clock = std::chrono::steady_clock;
  std::vector<double> store_us;
  std::vector<double> bare_us;
  bool bare_first = false;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool bare = (turn == 0) == bare_first;
      const auto t0 = Clock::now();
      const bool ok = bare ? db->Put(write, tessaly::new_uuid_v4(), value).ok()
                           : store->store(content).has_value();
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      if (!ok) state.SkipWithError("write failed");
      (bare ? bare_us : store_us).push_back(us);
    }
    bare_first = !bare_first;
  }
  const double store_median = median(store_us);
  const double bare_median = median(bare_us);
  state.counters["store_us"] = store_median;
  state.counters["bare_us"] = bare_median;
  state.counters["ratio"] = bare_median > 0 ? store_median / bare_median : 0;
  db->Close();
}
BENCHMARK(BM_StoreBesideBareSyncedPut)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
