// Chat history costs: adding messages from one and eight threads (target: 20,000 messages/s or
// more in total) and a cached history of 50 from a 10,000-message session (target: 50 us).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "chat_history/chat_history.h"
#include "common/log.h"

namespace {

using tessaly::chat_history::ChatHistory;
using tessaly::chat_history::MessageRole;

// A store in a fresh temporary directory, removed at exit.
struct BenchStore {
  std::filesystem::path dir;
  std::shared_ptr<ChatHistory> history;

  BenchStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessaly-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    auto h = ChatHistory::open(dir / "chat.db");
    if (!h) std::abort();
    history = *h;
  }
  ~BenchStore() {
    history.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

BenchStore& shared_store() {
  static BenchStore store;  // one per program run, shared by the benchmark's threads
  return store;
}

void BM_AddMessage(benchmark::State& state) {
  tessaly::log::Logger::instance().install(tessaly::log::Filter::nothing(), false);
  auto& history = *shared_store().history;
  const std::string session = "bench-" + std::to_string(state.thread_index());
  const std::string content(200, 'x');
  for (auto _ : state) {
    auto m = history.add_message(session, MessageRole::User, content);
    if (!m) state.SkipWithError(m.error().message().c_str());
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddMessage)->Threads(1)->Threads(8)->Iterations(10000)->UseRealTime();

void BM_CachedHistoryOf50From10000(benchmark::State& state) {
  tessaly::log::Logger::instance().install(tessaly::log::Filter::nothing(), false);
  BenchStore store;
  const std::string session = "long";
  for (int i = 0; i < 10000; ++i) {
    if (!store.history->add_message(session, MessageRole::Assistant, std::string(200, 'y'))) {
      state.SkipWithError("add_message failed");
      return;
    }
  }
  for (auto _ : state) {
    auto h = store.history->get_history(session, 50);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_CachedHistoryOf50From10000)->Unit(benchmark::kMicrosecond);

}  // namespace
