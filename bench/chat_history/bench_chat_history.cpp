// Chat history costs: adding messages from one and from eight concurrent tasks (target: 20,000
// messages/s or more in total) and a cached history of 50 from a 10,000-message session (target:
// 50 us or less).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "chat_history/chat_history.h"
#include "common/log.h"
#include "common/runtime.h"

namespace {

namespace asio = boost::asio;
using tessaly::chat_history::ChatHistory;
using tessaly::chat_history::MessageRole;

// A chat store in a fresh temporary directory, removed afterwards.
struct BenchStore {
  std::filesystem::path dir;
  std::shared_ptr<ChatHistory> history;

  BenchStore() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tessaly-bench-XXXXXX").string();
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
  BenchStore(const BenchStore&) = delete;
  BenchStore& operator=(const BenchStore&) = delete;
};

constexpr int kPerTask = 500;

asio::awaitable<bool> add_many(ChatHistory& history, std::string session, std::string content) {
  for (int i = 0; i < kPerTask; ++i) {
    if (!co_await history.add_message(session, MessageRole::User, content)) co_return false;
  }
  co_return true;
}

// Each iteration: `tasks` coroutines on an eight-worker runtime, each adding 500 messages to a
// session of its own.
void BM_AddMessage(benchmark::State& state) {
  tessaly::log::Logger::instance().install(tessaly::log::Filter::nothing(), false);
  const auto tasks = static_cast<int>(state.range(0));
  tessaly::Runtime runtime(8);
  BenchStore store;
  const std::string content(200, 'x');
  int round = 0;
  for (auto _ : state) {
    std::vector<std::future<bool>> done;
    for (int t = 0; t < tasks; ++t) {
      const std::string session = fmt::format("s{}-{}", round, t);
      done.push_back(asio::co_spawn(runtime.next_executor(),
                                    add_many(*store.history, session, content), asio::use_future));
    }
    for (auto& d : done) {
      if (!d.get()) state.SkipWithError("add_message failed");
    }
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * tasks * kPerTask);
}
BENCHMARK(BM_AddMessage)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CachedHistoryOf50From10000(benchmark::State& state) {
  tessaly::log::Logger::instance().install(tessaly::log::Filter::nothing(), false);
  BenchStore store;
  const std::string session = "long";
  for (int i = 0; i < 10000; ++i) {
    auto added = tessaly::Runtime::run_here(
        store.history->add_message(session, MessageRole::Assistant, std::string(200, 'y')));
    if (!added) {
      state.SkipWithError("add_message failed");
      return;
    }
  }
  // Measured on the calling thread's own loop: the lock is free, so nothing suspends.
  for (auto _ : state) {
    auto h = tessaly::Runtime::run_here(store.history->get_history(session, 50));
    if (!h || h->size() != 50) state.SkipWithError("get_history failed");
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_CachedHistoryOf50From10000)->Unit(benchmark::kMicrosecond);

}  // namespace
