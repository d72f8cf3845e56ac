// Memory store costs: `store` pays one synced write; compare it with a bare synced RocksDB put
// in the same kind of directory (the ratio should stay close to 1).
#include <benchmark/benchmark.h>
#include <rocksdb/db.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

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

// The same bytes written straight through RocksDB with `sync`, no wrapper, no JSON.
void BM_BareSyncedRocksDbPut(benchmark::State& state) {
  BenchDir dir;
  rocksdb::Options options;
  options.create_if_missing = true;
  rocksdb::DB* raw = nullptr;
  if (!rocksdb::DB::Open(options, (dir.path / "r.db").string(), &raw).ok()) {
    state.SkipWithError("open failed");
    return;
  }
  std::unique_ptr<rocksdb::DB> db(raw);
  rocksdb::WriteOptions write;
  write.sync = true;
  const std::string value(290, 'x');  // about the size of a stored entry
  for (auto _ : state) {
    auto s = db->Put(write, tessaly::new_uuid_v4(), value);
    if (!s.ok()) state.SkipWithError(s.ToString().c_str());
  }
  db->Close();
}
BENCHMARK(BM_BareSyncedRocksDbPut)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Both writes in turns, so that both see the same disk at the same moment; the counter "ratio"
// is the time of `store` over the time of the bare put.
void BM_StoreOverBarePutInTurns(benchmark::State& state) {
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
  const std::string value(290, 'x');
  using Clock = std::chrono::steady_clock;
  Clock::duration in_store{};
  Clock::duration in_bare{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto id = store->store(content);
    const auto t1 = Clock::now();
    auto s = db->Put(write, tessaly::new_uuid_v4(), value);
    const auto t2 = Clock::now();
    if (!id || !s.ok()) state.SkipWithError("write failed");
    in_store += t1 - t0;
    in_bare += t2 - t1;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["store_us"] = std::chrono::duration<double, std::micro>(in_store).count() / n;
  state.counters["bare_us"] = std::chrono::duration<double, std::micro>(in_bare).count() / n;
  state.counters["ratio"] = std::chrono::duration<double>(in_store).count() /
                            std::chrono::duration<double>(in_bare).count();
  db->Close();
}
BENCHMARK(BM_StoreOverBarePutInTurns)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
