// Chat history costs.
//
// Adding messages: one task on one session (target: 50,000 messages/s) and eight tasks on eight
// sessions at once (target: 100,000 messages/s in total). Each iteration first writes the same
// number of message and session records as pairs of bare puts into a plain store of the same
// kind (one writer; for the eight-task case also eight writers), then adds the messages, so
// that both see the machine in the same state. Rates count every message over the wall time
// of its phase, not the CPU time of the thread that waits for the tasks; the counters give the
// rates, the targets and the ratios.
//
// Ids: the same adding of messages with the ids of the cryptographic generator and with those
// of the per-thread pseudo-random generator it replaced, in alternating phases of each
// iteration; the ratio of the rates is to stay at 0.9 or above.
//
// A cached history of 50 from a 10,000-message session: target 50 us or less.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chat_history/chat_history.h"
#include "common/log.h"
#include "common/runtime.h"
#include "common/uuid.h"
#include "kv/kv.h"

// The library's generator, built into this program under this name (see CMakeLists.txt).
namespace tessaly {
std::string library_uuid_v4();
}  // namespace tessaly

namespace {

// While set, every id this program draws comes from the generator of before.
std::atomic<bool> old_ids{false};

}  // namespace

// Takes the place of the library's new_uuid_v4 for the whole program, the chat store's calls
// included.
std::string tessaly::new_uuid_v4() {
  if (old_ids.load(std::memory_order_relaxed)) {
    thread_local boost::uuids::random_generator_mt19937 generator;
    return boost::uuids::to_string(generator());
  }
  return library_uuid_v4();
}

namespace {

namespace asio = boost::asio;
using tessaly::chat_history::ChatHistory;
using tessaly::chat_history::ChatMessage;
using tessaly::chat_history::ChatSession;
using tessaly::chat_history::MessageRole;
using Clock = std::chrono::steady_clock;

constexpr double kOneTaskTarget = 50'000;
constexpr double kEightTaskTarget = 100'000;
constexpr int kPerTask = 500;

// A fresh temporary directory, removed afterwards.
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
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
};

// The baseline: the two trees of a chat store, opened through the same store layer (so with
// the same options), written with plain puts.
struct BareStore {
  tessaly::kv::Store store;
  tessaly::kv::Tree sessions;
  tessaly::kv::Tree messages;
  std::string message_json;
  std::string session_json;

  static BareStore open(const std::filesystem::path& path, const std::string& content) {
    auto store = tessaly::kv::Store::open(path);
    if (!store) std::abort();
    auto sessions = store->tree(tessaly::chat_history::kSessionsTree);
    auto messages = store->tree(tessaly::chat_history::kMessagesTree);
    if (!sessions || !messages) std::abort();
    // Records of the size that `add_message` writes.
    ChatMessage m;
    m.id = tessaly::new_uuid_v4();
    m.session_id = "s0-0";
    m.content = content;
    m.timestamp = tessaly::now_utc();
    ChatSession s{"s0-0", "Restored", m.timestamp, m.timestamp, 1000};
    return BareStore{std::move(*store), std::move(*sessions), std::move(*messages),
                     *tessaly::chat_history::write_message(m),
                     *tessaly::chat_history::write_session(s)};
  }

  // A message put under each key, each followed by a put of the session record.
  bool write_pairs(const std::string& session, const std::vector<std::string>& keys) const {
    for (const auto& key : keys) {
      if (!messages.put(key, message_json) || !sessions.put(session, session_json)) return false;
    }
    return true;
  }
};

std::vector<std::string> message_keys(const std::string& session) {
  std::vector<std::string> keys;
  keys.reserve(kPerTask);
  for (int i = 0; i < kPerTask; ++i) {
    keys.push_back(tessaly::chat_history::message_key(session, tessaly::new_uuid_v4()));
  }
  return keys;
}

// Wall time of `writers` threads each writing its own session's pairs at once.
Clock::duration bare_phase(const BareStore& bare, int writers, int round, bool& ok) {
  const auto n = static_cast<std::size_t>(writers);
  std::vector<std::string> sessions;
  std::vector<std::vector<std::string>> keys;
  for (std::size_t w = 0; w < n; ++w) {
    sessions.push_back(fmt::format("b{}-{}-{}", writers, round, w));
    keys.push_back(message_keys(sessions.back()));
  }
  std::vector<char> done(n, 0);
  auto write = [&](std::size_t w) { done[w] = bare.write_pairs(sessions[w], keys[w]) ? 1 : 0; };
  const auto t0 = Clock::now();
  if (n == 1) {
    write(0);
  } else {
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < n; ++w) threads.emplace_back(write, w);
    for (auto& t : threads) t.join();
  }
  const auto elapsed = Clock::now() - t0;
  for (char d : done) ok = ok && d != 0;
  return elapsed;
}

asio::awaitable<bool> add_many(ChatHistory& history, std::string session, std::string content) {
  for (int i = 0; i < kPerTask; ++i) {
    if (!co_await history.add_message(session, MessageRole::User, content)) co_return false;
  }
  co_return true;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Wall time of `tasks` coroutines on `runtime`, each adding its messages to a new session.
Clock::duration add_phase(tessaly::Runtime& runtime, ChatHistory& history, int tasks,
                          const std::string& prefix, const std::string& content, bool& ok) {
  const auto t0 = Clock::now();
  std::vector<std::future<bool>> done;
  for (int t = 0; t < tasks; ++t) {
    done.push_back(asio::co_spawn(runtime.next_executor(),
                                  add_many(history, fmt::format("{}-{}", prefix, t), content),
                                  asio::use_future));
  }
  for (auto& d : done) ok = d.get() && ok;
  return Clock::now() - t0;
}

// A chat store for the adding benchmarks, on an eight-worker runtime.
struct AddingSetUp {
  tessaly::Runtime runtime{8};
  BenchDir dir;
  std::shared_ptr<ChatHistory> history;
  const std::string content = std::string(200, 'x');

  AddingSetUp() {
    tessaly::log::Logger::instance().install(tessaly::log::Filter::nothing(), false);
    auto opened = ChatHistory::open(dir.path / "chat.db");
    if (!opened) std::abort();
    history = *opened;
  }
};

// Many short rounds, so that both phases see the same changes of load on a shared machine.
void adding_runs(benchmark::internal::Benchmark* b) {
  b->Arg(1)->Arg(8)->Iterations(40)->Unit(benchmark::kMillisecond)->UseManualTime();
}

// Each iteration: the bare pairs, then `tasks` coroutines on an eight-worker runtime, each
// adding its messages to a session of its own (new sessions every iteration).
void BM_AddMessage(benchmark::State& state) {
  const auto tasks = static_cast<int>(state.range(0));
  const double target = tasks == 1 ? kOneTaskTarget : kEightTaskTarget;
  AddingSetUp set_up;
  auto& [runtime, dir, history, content] = set_up;
  const BareStore bare = BareStore::open(dir.path / "bare.db", content);

  Clock::duration in_add{};
  Clock::duration in_bare{};
  Clock::duration in_bare_many{};
  int round = 0;
  bool ok = true;
  for (auto _ : state) {
    in_bare += bare_phase(bare, 1, round, ok);
    if (tasks > 1) in_bare_many += bare_phase(bare, tasks, round, ok);

    const auto elapsed =
        add_phase(runtime, *history, tasks, fmt::format("s{}", round), content, ok);
    state.SetIterationTime(seconds(elapsed));
    in_add += elapsed;
    ++round;
  }
  if (!ok) state.SkipWithError("a write failed");

  const double rounds = static_cast<double>(state.iterations());
  const double added = rounds * tasks * kPerTask;
  const double per_s = added / seconds(in_add);
  const double bare_per_s = rounds * kPerTask / seconds(in_bare);
  state.counters["msgs_per_s"] = per_s;
  state.counters["target_per_s"] = target;
  state.counters["of_target"] = per_s / target;
  state.counters["bare_pairs_per_s"] = bare_per_s;
  state.counters["over_bare"] = per_s / bare_per_s;
  if (tasks > 1) {
    const double bare_many_per_s = added / seconds(in_bare_many);
    state.counters["bare_pairs_per_s_all"] = bare_many_per_s;
    state.counters["over_bare_all"] = per_s / bare_many_per_s;
  }
}
BENCHMARK(BM_AddMessage)->Apply(adding_runs);

// Each iteration: one phase with the ids of before and one with the library's, in turns first,
// each on new sessions.
void BM_AddMessageIdsOverOldIds(benchmark::State& state) {
  const auto tasks = static_cast<int>(state.range(0));
  AddingSetUp set_up;
  auto& [runtime, dir, history, content] = set_up;

  Clock::duration in_new{};
  Clock::duration in_old{};
  int round = 0;
  bool ok = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool old = (round + turn) % 2 == 0;
      old_ids.store(old);
      const auto elapsed = add_phase(runtime, *history, tasks,
                                     fmt::format("{}{}", old ? "o" : "n", round), content, ok);
      if (old) {
        in_old += elapsed;
      } else {
        in_new += elapsed;
        state.SetIterationTime(seconds(elapsed));
      }
    }
    old_ids.store(false);
    ++round;
  }
  if (!ok) state.SkipWithError("a write failed");

  const double added = static_cast<double>(state.iterations()) * tasks * kPerTask;
  const double per_s = added / seconds(in_new);
  const double old_per_s = added / seconds(in_old);
  state.counters["msgs_per_s"] = per_s;
  state.counters["old_ids_msgs_per_s"] = old_per_s;
  state.counters["over_old_ids"] = per_s / old_per_s;
}
BENCHMARK(BM_AddMessageIdsOverOldIds)->Apply(adding_runs);

void BM_CachedHistoryOf50From10000(benchmark::State& state) {
  tessaly::log::Logger::instance().install(tessaly::log::Filter::nothing(), false);
  BenchDir dir;
  auto opened = ChatHistory::open(dir.path / "chat.db");
  if (!opened) std::abort();
  std::shared_ptr<ChatHistory> history = *opened;
  const std::string session = "long";
  for (int i = 0; i < 10000; ++i) {
    auto added = tessaly::Runtime::run_here(
        history->add_message(session, MessageRole::Assistant, std::string(200, 'y')));
    if (!added) {
      state.SkipWithError("add_message failed");
      return;
    }
  }
  // Measured on the calling thread's own loop: the lock is free, so nothing suspends.
  for (auto _ : state) {
    auto h = tessaly::Runtime::run_here(history->get_history(session, 50));
    if (!h || h->size() != 50) state.SkipWithError("get_history failed");
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_CachedHistoryOf50From10000)->Unit(benchmark::kMicrosecond);

}  // namespace
