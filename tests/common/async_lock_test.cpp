#include "common/async_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <vector>

#include "common/runtime.h"

namespace tessaly {
namespace {

// Gives other tasks a chance to run, as any suspension inside a critical section would.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Waits (at most five seconds) until `n` waiters are queued on a lock.
template <typename Lock>
bool wait_for_waiters(const Lock& lock, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (lock.waiting() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  return lock.waiting() >= n;
}

TEST(AsyncMutex, ExcludesAcrossSuspensionsUnderManyTasks) {
  Runtime rt(4);
  AsyncMutex mutex;
  int counter = 0;
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  constexpr int kTasks = 64;
  constexpr int kRounds = 50;
  std::vector<std::future<void>> done;
  done.reserve(kTasks);
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(asio::co_spawn(
        rt.context(),
        [&]() -> asio::awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            auto guard = co_await mutex.lock();
            if (inside.fetch_add(1) != 0) ++overlap;
            const int seen = counter;
            co_await yield();
            counter = seen + 1;
            inside.fetch_sub(1);
          }
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_EQ(overlap, 0);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  Runtime rt(2);
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 8; ++i) {
    done.push_back(asio::co_spawn(
        rt.context(),
        [&, i]() -> asio::awaitable<void> {
          auto g = co_await mutex.lock();
          std::lock_guard lk(order_mutex);
          order.push_back(i);
        },
        asio::use_future));
    ASSERT_TRUE(wait_for_waiters(mutex, static_cast<std::size_t>(i + 1)));
  }
  EXPECT_FALSE(mutex.try_lock().has_value());
  held->unlock();
  for (auto& f : done) f.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(AsyncMutex, BlockingWaitFromTheMainThread) {
  Runtime rt(2);
  AsyncMutex mutex;
  std::promise<void> locked;
  auto holder = asio::co_spawn(
      rt.context(),
      [&]() -> asio::awaitable<void> {
        auto g = co_await mutex.lock();
        locked.set_value();
        // Hold it until the main thread is queued.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 5000 && mutex.waiting() == 0; ++i) {
          timer.expires_after(std::chrono::microseconds(100));
          co_await timer.async_wait(asio::use_awaitable);
        }
      },
      asio::use_future);
  locked.get_future().get();
  auto g = mutex.lock_blocking();
  EXPECT_TRUE(g.owns_lock());
  holder.get();
}

TEST(AsyncRwLock, ReadersShareWritersExclude) {
  AsyncRwLock lock;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write());
  r1->unlock();
  r2->unlock();
  auto w = lock.try_write();
  ASSERT_TRUE(w);
  EXPECT_FALSE(lock.try_read());
  EXPECT_FALSE(lock.try_write());
}

TEST(AsyncRwLock, AWaitingWriterHoldsBackLaterReaders) {
  Runtime rt(2);
  AsyncRwLock lock;
  auto first_reader = lock.try_read();
  ASSERT_TRUE(first_reader);
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lk(order_mutex);
    order.push_back(std::move(what));
  };
  auto writer = asio::co_spawn(
      rt.context(),
      [&]() -> asio::awaitable<void> {
        auto g = co_await lock.write();
        note("writer");
      },
      asio::use_future);
  ASSERT_TRUE(wait_for_waiters(lock, 1));
  // Readers may not overtake the queued writer, although only readers hold the lock.
  EXPECT_FALSE(lock.try_read());
  auto late_reader = asio::co_spawn(
      rt.context(),
      [&]() -> asio::awaitable<void> {
        auto g = co_await lock.read();
        note("late reader");
      },
      asio::use_future);
  ASSERT_TRUE(wait_for_waiters(lock, 2));
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  first_reader->unlock();
  writer.get();
  late_reader.get();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
}

TEST(AsyncRwLock, ConsecutiveReadersAreGrantedTogether) {
  Runtime rt(2);
  AsyncRwLock lock;
  auto w = lock.try_write();
  ASSERT_TRUE(w);
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  std::vector<std::future<void>> done;
  done.reserve(2);
  for (int i = 0; i < 2; ++i) {
    done.push_back(asio::co_spawn(
        rt.context(),
        [&]() -> asio::awaitable<void> {
          auto g = co_await lock.read();
          const int in = now.fetch_add(1) + 1;
          for (int m = most.load(); in > m && !most.compare_exchange_weak(m, in);) {
          }
          // Stay inside (bounded) until the other reader is in too.
          asio::steady_timer timer(co_await asio::this_coro::executor);
          for (int k = 0; k < 5000 && now.load() < 2; ++k) {
            timer.expires_after(std::chrono::microseconds(100));
            co_await timer.async_wait(asio::use_awaitable);
          }
          now.fetch_sub(1);
        },
        asio::use_future));
  }
  ASSERT_TRUE(wait_for_waiters(lock, 2));
  w->unlock();
  for (auto& f : done) f.get();
  EXPECT_EQ(most.load(), 2);
}

TEST(AsyncRwLock, MixedLoadKeepsTheInvariant) {
  Runtime rt(4);
  AsyncShared<int> shared(0);
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
  constexpr int kTasks = 48;
  std::vector<std::future<void>> done;
  done.reserve(kTasks);
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(asio::co_spawn(
        rt.context(),
        [&, t]() -> asio::awaitable<void> {
          for (int r = 0; r < 40; ++r) {
            if ((t + r) % 4 == 0) {
              auto v = co_await shared.write();
              if (writers.fetch_add(1) != 0 || readers.load() != 0) ++violations;
              co_await yield();
              ++*v;
              writers.fetch_sub(1);
            } else {
              auto v = co_await shared.read();
              readers.fetch_add(1);
              if (writers.load() != 0) ++violations;
              co_await yield();
              readers.fetch_sub(1);
            }
          }
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(*shared.read_blocking(), kTasks * 40 / 4);
}

}  // namespace
}  // namespace tessaly
