// Async lock costs in ns per acquisition, each beside a baseline timed in the same iteration:
// an uncontended lock/unlock against a bare coroutine call, and a contended handoff between two
// coroutines against the same two coroutines taking turns through the scheduler alone.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "common/async_lock.h"

namespace {

namespace asio = boost::asio;
using tessaly::AsyncMutex;
using tessaly::AsyncRwLock;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 1000;

enum class Mode { kMutex, kRead, kWrite };

asio::awaitable<void> take_once(Mode mode, AsyncMutex& mutex, AsyncRwLock& rw) {
  switch (mode) {
    case Mode::kMutex: {
      auto g = co_await mutex.lock();
      break;
    }
    case Mode::kRead: {
      auto g = co_await rw.read();
      break;
    }
    case Mode::kWrite: {
      auto g = co_await rw.write();
      break;
    }
  }
}

// The baseline: a coroutine call of the same depth that takes no lock.
asio::awaitable<void> nothing() { co_return; }
asio::awaitable<void> call_nothing(Mode, AsyncMutex&, AsyncRwLock&) { co_await nothing(); }

asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

void report(benchmark::State& state, Clock::duration locked, Clock::duration base, double ops) {
  const double n = static_cast<double>(state.iterations()) * ops;
  state.counters["lock_ns"] = std::chrono::duration<double, std::nano>(locked).count() / n;
  state.counters["base_ns"] = std::chrono::duration<double, std::nano>(base).count() / n;
  state.counters["ratio"] =
      std::chrono::duration<double>(locked).count() / std::chrono::duration<double>(base).count();
}

// Lock and unlock with nobody else around, on a one-thread context.
void BM_Uncontended(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  AsyncMutex mutex;
  AsyncRwLock rw;
  asio::io_context io;
  Clock::duration locked{};
  Clock::duration base{};
  auto body = [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      const auto t0 = Clock::now();
      for (int i = 0; i < kBatch; ++i) co_await take_once(mode, mutex, rw);
      const auto t1 = Clock::now();
      for (int i = 0; i < kBatch; ++i) co_await call_nothing(mode, mutex, rw);
      const auto t2 = Clock::now();
      locked += t1 - t0;
      base += t2 - t1;
    }
  };
  auto done = asio::co_spawn(io, body(), asio::use_future);
  io.run();
  done.get();
  report(state, locked, base, kBatch);
}
BENCHMARK(BM_Uncontended)
    ->ArgName("mutex0_read1_write2")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond);

// Two coroutines each take the lock `kBatch` times and hold it across a yield, so every
// acquisition waits for the other's release. The baseline runs the same yields without the lock.
// Range 0: both on one context (one thread); range 1: each on its own context and thread.
void BM_Handoff(benchmark::State& state) {
  const bool two_threads = state.range(0) == 1;
  AsyncMutex mutex;
  asio::io_context a;
  asio::io_context b;
  auto work_a = asio::make_work_guard(a);
  auto work_b = asio::make_work_guard(b);
  std::thread ta([&] { a.run(); });
  std::thread tb;
  if (two_threads) tb = std::thread([&] { b.run(); });
  asio::io_context& second = two_threads ? b : a;

  auto contend = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kBatch; ++i) {
      auto g = co_await mutex.lock();
      co_await yield();
    }
  };
  auto alone = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kBatch; ++i) co_await yield();
  };
  auto run_pair = [&](auto make) {
    auto f1 = asio::co_spawn(a, make(), asio::use_future);
    auto f2 = asio::co_spawn(second, make(), asio::use_future);
    f1.get();
    f2.get();
  };
  Clock::duration locked{};
  Clock::duration base{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    run_pair(contend);
    const auto t1 = Clock::now();
    run_pair(alone);
    const auto t2 = Clock::now();
    locked += t1 - t0;
    base += t2 - t1;
  }
  work_a.reset();
  work_b.reset();
  ta.join();
  if (tb.joinable()) tb.join();
  report(state, locked, base, 2.0 * kBatch);
}
BENCHMARK(BM_Handoff)
    ->ArgName("threads2")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
