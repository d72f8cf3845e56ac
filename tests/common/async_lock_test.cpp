#include "common/async_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;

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

// Runs the ready handlers of a one-thread context until `done` holds (at most 10,000 rounds).
bool poll_until(asio::io_context& io, const std::function<bool()>& done) {
  for (int i = 0; i < 10000 && !done(); ++i) {
    io.restart();
    io.poll();
    if (!done()) std::this_thread::yield();
  }
  return done();
}

bool finished(const std::future<void>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Whether a finished task ended with `operation_aborted` (false while it still runs).
bool aborted(std::future<void>& f) {
  if (!finished(f)) return false;
  try {
    f.get();
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  }
  return false;
}

// The three ways to wait: the mutex, and the reader-writer lock shared or exclusive.
enum class Kind { kMutex, kRead, kWrite };

struct Locks {
  AsyncMutex mutex;
  AsyncRwLock rw;
  std::size_t waiting(Kind k) const { return k == Kind::kMutex ? mutex.waiting() : rw.waiting(); }
};

// A lock of some kind held by the test body itself.
struct Held {
  std::optional<AsyncMutex::Guard> m;
  std::optional<AsyncRwLock::ReadGuard> r;
  std::optional<AsyncRwLock::WriteGuard> w;
  bool owns() const { return m || r || w; }
  void release() {
    m.reset();
    r.reset();
    w.reset();
  }
};

Held hold(Kind k, Locks& locks) {
  Held h;
  switch (k) {
    case Kind::kMutex:
      h.m = locks.mutex.try_lock();
      break;
    case Kind::kRead:
      h.r = locks.rw.try_read();
      break;
    case Kind::kWrite:
      h.w = locks.rw.try_write();
      break;
  }
  return h;
}

// Waits for the lock of kind `k`.
asio::awaitable<Held> take(Kind k, Locks& locks) {
  Held h;
  switch (k) {
    case Kind::kMutex:
      h.m = co_await locks.mutex.lock();
      break;
    case Kind::kRead:
      h.r = co_await locks.rw.read();
      break;
    case Kind::kWrite:
      h.w = co_await locks.rw.write();
      break;
  }
  co_return h;
}

asio::awaitable<void> take_and_leave(Kind k, Locks& locks) { co_await take(k, locks); }

// The abort as a value: an exception handed across threads through a future is a false race
// for ThreadSanitizer, whose view of libstdc++'s exception reference counts is blind.
asio::awaitable<boost::system::error_code> take_and_leave_or_abort(Kind k, Locks& locks) {
  try {
    co_await take(k, locks);
  } catch (const boost::system::system_error& e) {
    co_return e.code();
  }
  co_return boost::system::error_code{};
}

// Notes "<name>+" as soon as it holds the lock (before any further suspension, where a
// cancelled coroutine would stop anyway) and "<name>-" after a suspension, on leaving.
asio::awaitable<void> visit(Kind k, Locks& locks, std::string name,
                            std::vector<std::string>& events) {
  Held h = co_await take(k, locks);
  events.push_back(name + "+");
  co_await yield();
  events.push_back(name + "-");
}

// ---- One holder at a time, whichever form the lock takes ----

enum class Form { kMutex, kLocked, kSharedWrite, kRwWrite };
enum class Pause { kYield, kTimer };

struct ExclusionCase {
  const char* name;
  Form form;
  // A timer stands for the I/O a holder waits on (the mission engine's model call).
  Pause pause;
  int tasks;
  int rounds;
};

class Exclusion : public ::testing::TestWithParam<ExclusionCase> {};

TEST_P(Exclusion, OneHolderAtATimeAcrossSuspensions) {
  const ExclusionCase& c = GetParam();
  Runtime rt(4);
  AsyncMutex mutex;
  AsyncRwLock rw;
  AsyncLocked<int> locked(0);
  AsyncShared<int> shared(0);
  int counter = 0;
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};

  auto section = [&]() -> asio::awaitable<void> {
    if (inside.fetch_add(1) != 0) ++overlap;
    const int seen = counter;
    if (c.pause == Pause::kYield) {
      co_await yield();
    } else {
      asio::steady_timer timer(co_await asio::this_coro::executor, 200us);
      co_await timer.async_wait(asio::use_awaitable);
    }
    counter = seen + 1;
    inside.fetch_sub(1);
  };
  auto task = [&]() -> asio::awaitable<void> {
    for (int r = 0; r < c.rounds; ++r) {
      switch (c.form) {
        case Form::kMutex: {
          auto g = co_await mutex.lock();
          co_await section();
          break;
        }
        case Form::kLocked: {
          auto v = co_await locked.lock();
          co_await section();
          break;
        }
        case Form::kSharedWrite: {
          auto v = co_await shared.write();
          co_await section();
          break;
        }
        case Form::kRwWrite: {
          auto g = co_await rw.write();
          co_await section();
          break;
        }
      }
    }
  };
  std::vector<std::future<void>> done;
  done.reserve(static_cast<std::size_t>(c.tasks));
  for (int t = 0; t < c.tasks; ++t) {
    done.push_back(asio::co_spawn(rt.next_executor(), task(), asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(counter, c.tasks * c.rounds);
  EXPECT_EQ(overlap, 0);
  EXPECT_TRUE(mutex.try_lock().has_value());
  EXPECT_TRUE(rw.try_write().has_value());
  EXPECT_TRUE(locked.mutex().try_lock().has_value());
  EXPECT_TRUE(shared.lock().try_write().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    AsyncLocks, Exclusion,
    ::testing::Values(ExclusionCase{"MutexAcrossYields", Form::kMutex, Pause::kYield, 64, 50},
                      ExclusionCase{"LockedAcrossYields", Form::kLocked, Pause::kYield, 200, 1},
                      ExclusionCase{"LockedAcrossIo", Form::kLocked, Pause::kTimer, 8, 5},
                      ExclusionCase{"SharedWriteAcrossYields", Form::kSharedWrite, Pause::kYield,
                                    32, 20},
                      ExclusionCase{"RwWriteAcrossIo", Form::kRwWrite, Pause::kTimer, 8, 5}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Order and sharing ----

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
        rt.next_executor(),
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
      rt.next_executor(),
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
      rt.next_executor(),
      [&]() -> asio::awaitable<void> {
        auto g = co_await lock.write();
        note("writer");
      },
      asio::use_future);
  ASSERT_TRUE(wait_for_waiters(lock, 1));
  // Readers may not overtake the queued writer, although only readers hold the lock.
  EXPECT_FALSE(lock.try_read());
  auto late_reader = asio::co_spawn(
      rt.next_executor(),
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
        rt.next_executor(),
        [&]() -> asio::awaitable<void> {
          auto g = co_await lock.read();
          const int in = now.fetch_add(1) + 1;
          for (int m = most.load(); in > m && !most.compare_exchange_weak(m, in);) {
          }
          // Stay inside (bounded) until both readers have been in at once.
          asio::steady_timer timer(co_await asio::this_coro::executor);
          for (int k = 0; k < 5000 && most.load() < 2; ++k) {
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
        rt.next_executor(),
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

// ---- Cancellation ----

struct TimerCase {
  const char* name;
  Kind wait;
  Kind held;
};

class CancelByTimer : public ::testing::TestWithParam<TimerCase> {};

// `lock || timer` while somebody else keeps the lock: the timer wins and the waiter is gone.
TEST_P(CancelByTimer, TimerWinsOverAHeldLock) {
  const TimerCase& c = GetParam();
  Runtime rt(2);
  Locks locks;
  Held held = hold(c.held, locks);
  ASSERT_TRUE(held.owns());
  auto race = [&]() -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    auto winner = co_await (take(c.wait, locks) || timer.async_wait(asio::use_awaitable));
    co_return winner.index();
  };
  auto winner = asio::co_spawn(rt.next_executor(), race(), asio::use_future);
  // Only a bound: a wait that ignores cancellation would end at the release below instead.
  winner.wait_for(5s);
  const std::size_t left_queued = locks.waiting(c.wait);
  held.release();
  EXPECT_EQ(winner.get(), 1U);
  EXPECT_EQ(left_queued, 0U);
  EXPECT_TRUE(hold(c.wait, locks).owns());
}

INSTANTIATE_TEST_SUITE_P(AsyncLocks, CancelByTimer,
                         ::testing::Values(TimerCase{"Mutex", Kind::kMutex, Kind::kMutex},
                                           TimerCase{"Read", Kind::kRead, Kind::kWrite},
                                           TimerCase{"Write", Kind::kWrite, Kind::kRead}),
                         [](const auto& info) { return std::string(info.param.name); });

struct QueueCase {
  const char* name;
  Kind held;
  // Waiters in arrival order, named by their index: "m0", "r1", "w2", ...
  std::vector<Kind> queue;
  std::size_t cancelled;
  std::vector<std::string> before_release;
  std::vector<std::string> after_release;
};

std::string waiter_name(Kind k, std::size_t i) {
  const char* letter = k == Kind::kMutex ? "m" : k == Kind::kRead ? "r" : "w";
  return letter + std::to_string(i);
}

class CancelInQueue : public ::testing::TestWithParam<QueueCase> {};

// One waiter of a queue is cancelled; the others keep their order, and those it held back
// are let in at once.
TEST_P(CancelInQueue, OthersKeepTheirOrder) {
  const QueueCase& c = GetParam();
  Locks locks;
  Held held = hold(c.held, locks);
  ASSERT_TRUE(held.owns());
  asio::io_context io;
  std::vector<std::string> events;
  std::vector<asio::cancellation_signal> signals(c.queue.size());
  std::vector<std::future<void>> done;
  for (std::size_t i = 0; i < c.queue.size(); ++i) {
    done.push_back(
        asio::co_spawn(io, visit(c.queue[i], locks, waiter_name(c.queue[i], i), events),
                       asio::bind_cancellation_slot(signals[i].slot(), asio::use_future)));
  }
  const Kind lock = c.held == Kind::kMutex ? Kind::kMutex : Kind::kRead;
  ASSERT_TRUE(poll_until(io, [&] { return locks.waiting(lock) == c.queue.size(); }));

  signals[c.cancelled].emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(poll_until(io, [&] { return events.size() >= c.before_release.size(); }));
  io.restart();
  io.poll();
  EXPECT_EQ(events, c.before_release);
  EXPECT_TRUE(aborted(done[c.cancelled]));

  held.release();
  auto all = c.before_release;
  all.insert(all.end(), c.after_release.begin(), c.after_release.end());
  ASSERT_TRUE(poll_until(io, [&] { return events.size() >= all.size(); }));
  EXPECT_EQ(events, all);
  for (std::size_t i = 0; i < done.size(); ++i) {
    if (i == c.cancelled) continue;
    ASSERT_TRUE(finished(done[i])) << i;
    EXPECT_NO_THROW(done[i].get()) << i;
  }
  EXPECT_EQ(locks.waiting(lock), 0U);
  EXPECT_TRUE(hold(lock == Kind::kMutex ? Kind::kMutex : Kind::kWrite, locks).owns());
}

INSTANTIATE_TEST_SUITE_P(
    AsyncLocks, CancelInQueue,
    ::testing::Values(
        QueueCase{"MutexMiddle",
                  Kind::kMutex,
                  {Kind::kMutex, Kind::kMutex, Kind::kMutex, Kind::kMutex},
                  1,
                  {},
                  {"m0+", "m0-", "m2+", "m2-", "m3+", "m3-"}},
        // Readers behind the cancelled writer join the readers before it.
        QueueCase{"WriterBetweenReaders",
                  Kind::kWrite,
                  {Kind::kRead, Kind::kWrite, Kind::kRead, Kind::kWrite, Kind::kRead},
                  3,
                  {},
                  {"r0+", "r0-", "w1+", "w1-", "r2+", "r4+", "r2-", "r4-"}},
        // A cancelled writer at the head lets the reader behind it share with the holder.
        QueueCase{"HeadWriterBehindReaders",
                  Kind::kRead,
                  {Kind::kWrite, Kind::kRead, Kind::kWrite},
                  0,
                  {"r1+", "r1-"},
                  {"w2+", "w2-"}},
        // The writer still in front keeps every later reader out.
        QueueCase{"WritersNotOvertaken",
                  Kind::kRead,
                  {Kind::kWrite, Kind::kRead, Kind::kWrite, Kind::kRead},
                  2,
                  {},
                  {"w0+", "w0-", "r1+", "r3+", "r1-", "r3-"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RaceCase {
  const char* name;
  Kind held;
  Kind cancelled;
  Kind next;
  bool release_first;
};

class GrantCancelRace : public ::testing::TestWithParam<RaceCase> {};

// The lock is released to a waiter and the waiter is cancelled, both before it runs again:
// it resumes aborted and the lock goes on to the next waiter.
TEST_P(GrantCancelRace, PassesTheLockOn) {
  const RaceCase& c = GetParam();
  Locks locks;
  const Kind lock = c.held == Kind::kMutex ? Kind::kMutex : Kind::kRead;
  for (int round = 0; round < 20; ++round) {
    Held held = hold(c.held, locks);
    ASSERT_TRUE(held.owns());
    asio::io_context io;
    std::vector<std::string> events;
    asio::cancellation_signal signal;
    auto first = asio::co_spawn(io, visit(c.cancelled, locks, "x", events),
                                asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    auto second = asio::co_spawn(io, visit(c.next, locks, "n", events), asio::use_future);
    ASSERT_TRUE(poll_until(io, [&] { return locks.waiting(lock) == 2; }));
    auto release = [&] { held.release(); };
    auto cancel = [&] { signal.emit(asio::cancellation_type::terminal); };
    if (c.release_first) {
      asio::post(io, release);
      asio::post(io, cancel);
    } else {
      asio::post(io, cancel);
      asio::post(io, release);
    }
    ASSERT_TRUE(poll_until(io, [&] { return events.size() == 2; }));
    EXPECT_TRUE(aborted(first));
    ASSERT_TRUE(finished(second));
    EXPECT_NO_THROW(second.get());
    EXPECT_EQ(events, (std::vector<std::string>{"n+", "n-"}));
    EXPECT_EQ(locks.waiting(lock), 0U);
    EXPECT_TRUE(hold(lock == Kind::kMutex ? Kind::kMutex : Kind::kWrite, locks).owns());
  }
}

INSTANTIATE_TEST_SUITE_P(
    AsyncLocks, GrantCancelRace,
    ::testing::Values(RaceCase{"MutexReleaseFirst", Kind::kMutex, Kind::kMutex, Kind::kMutex, true},
                      RaceCase{"MutexCancelFirst", Kind::kMutex, Kind::kMutex, Kind::kMutex, false},
                      RaceCase{"WriterThenReader", Kind::kWrite, Kind::kWrite, Kind::kRead, true},
                      RaceCase{"WriterThenWriter", Kind::kRead, Kind::kWrite, Kind::kWrite, true},
                      RaceCase{"ReaderThenWriter", Kind::kWrite, Kind::kRead, Kind::kWrite, true},
                      RaceCase{"ReaderThenWriterCancelFirst", Kind::kWrite, Kind::kRead,
                               Kind::kWrite, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The same race with real threads: the release comes from the test's thread while the
// cancellation runs on the waiter's strand. Whoever wins, the next waiter gets the lock.
TEST(AsyncLocks, GrantCancelRaceAcrossThreadsNeverLosesTheLock) {
  Runtime rt(3);
  Locks locks;
  for (int round = 0; round < 200; ++round) {
    const Kind kind = round % 2 == 0 ? Kind::kMutex : Kind::kWrite;
    const Kind next = kind == Kind::kMutex ? Kind::kMutex : Kind::kRead;
    const Kind lock = kind == Kind::kMutex ? Kind::kMutex : Kind::kRead;
    Held held = hold(kind, locks);
    ASSERT_TRUE(held.owns());
    auto strand = asio::make_strand(rt.next_executor());
    asio::cancellation_signal signal;
    auto first = asio::co_spawn(strand, take_and_leave_or_abort(kind, locks),
                                asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    auto second = asio::co_spawn(rt.next_executor(), take_and_leave(next, locks), asio::use_future);
    ASSERT_TRUE(wait_for_waiters(locks.rw, lock == Kind::kMutex ? 0 : 2));
    ASSERT_TRUE(wait_for_waiters(locks.mutex, lock == Kind::kMutex ? 2 : 0));
    std::promise<void> emitted;
    auto cancel = [&] {
      asio::post(strand, [&] {
        signal.emit(asio::cancellation_type::terminal);
        emitted.set_value();
      });
    };
    if (round % 4 < 2) {
      cancel();
      held.release();
    } else {
      held.release();
      cancel();
    }
    emitted.get_future().get();
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready) << round;
    EXPECT_NO_THROW(second.get());
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready) << round;
    // It may have been granted and resumed before the cancellation came.
    const boost::system::error_code left = first.get();
    EXPECT_TRUE(!left || left == asio::error::operation_aborted) << left.message();
    EXPECT_TRUE(hold(lock == Kind::kMutex ? Kind::kMutex : Kind::kWrite, locks).owns()) << round;
  }
}

// ---- Waiters and their context ----

struct DropCase {
  const char* name;
  Kind held;
  // Waiters alternate between these two kinds.
  Kind even;
  Kind odd;
  // Release before the drop: the first waiters are granted but never run.
  bool granted;
};

class DroppedContext : public ::testing::TestWithParam<DropCase> {};

// The context of 50 queued waiters is destroyed while the lock lives on: every frame is freed
// (LeakSanitizer watches too), the queue is empty and the lock can be taken again.
TEST_P(DroppedContext, FreesItsQueuedWaiters) {
  const DropCase& c = GetParam();
  constexpr std::size_t kWaiters = 50;
  Locks locks;
  Held held = hold(c.held, locks);
  ASSERT_TRUE(held.owns());
  const Kind lock = c.held == Kind::kMutex ? Kind::kMutex : Kind::kRead;
  auto token = std::make_shared<int>(0);
  int completed = 0;
  {
    asio::io_context io;
    for (std::size_t i = 0; i < kWaiters; ++i) {
      auto waiter = [](Kind k, Locks& l,
                       [[maybe_unused]] std::shared_ptr<int> t) -> asio::awaitable<void> {
        Held h = co_await take(k, l);
        co_await yield();
      };
      asio::co_spawn(io, waiter(i % 2 == 0 ? c.even : c.odd, locks, token),
                     [&completed](const std::exception_ptr&) { ++completed; });
    }
    ASSERT_TRUE(poll_until(io, [&] { return locks.waiting(lock) == kWaiters; }));
    if (c.granted) {
      held.release();
      EXPECT_LT(locks.waiting(lock), kWaiters);
    }
  }
  EXPECT_EQ(completed, 0);
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(locks.waiting(lock), 0U);
  held.release();
  EXPECT_TRUE(hold(lock == Kind::kMutex ? Kind::kMutex : Kind::kWrite, locks).owns());
}

INSTANTIATE_TEST_SUITE_P(
    AsyncLocks, DroppedContext,
    ::testing::Values(DropCase{"MutexQueued", Kind::kMutex, Kind::kMutex, Kind::kMutex, false},
                      DropCase{"MutexGranted", Kind::kMutex, Kind::kMutex, Kind::kMutex, true},
                      DropCase{"RwQueued", Kind::kWrite, Kind::kRead, Kind::kWrite, false},
                      DropCase{"RwGranted", Kind::kWrite, Kind::kRead, Kind::kWrite, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Waiters of a context that is still alive go on waiting: dropping another context's waiters
// neither grants nor frees them.
TEST(AsyncLocks, ADroppedContextLeavesOtherWaitersQueued) {
  Locks locks;
  auto held = locks.mutex.try_lock();
  ASSERT_TRUE(held);
  asio::io_context stays;
  std::vector<std::string> events;
  auto survivor = asio::co_spawn(stays, visit(Kind::kMutex, locks, "s", events), asio::use_future);
  ASSERT_TRUE(poll_until(stays, [&] { return locks.mutex.waiting() == 1; }));
  {
    asio::io_context dropped;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(dropped, take_and_leave(Kind::kMutex, locks),
                     [](const std::exception_ptr&) {});
    }
    ASSERT_TRUE(poll_until(dropped, [&] { return locks.mutex.waiting() == 4; }));
  }
  EXPECT_EQ(locks.mutex.waiting(), 1U);
  held->unlock();
  ASSERT_TRUE(poll_until(stays, [&] { return events.size() == 2; }));
  ASSERT_TRUE(finished(survivor));
  EXPECT_NO_THROW(survivor.get());
}

// A release on another thread while the waiters' context is being destroyed: whichever comes
// first, the frames are freed once and the lock ends up free.
TEST(AsyncLocks, ReleaseRacingWithTheContextsDestruction) {
  Locks locks;
  for (int round = 0; round < 200; ++round) {
    auto held = locks.mutex.try_lock();
    ASSERT_TRUE(held);
    std::thread releaser;
    {
      asio::io_context io;
      for (int i = 0; i < 4; ++i) {
        asio::co_spawn(io, take_and_leave(Kind::kMutex, locks), [](const std::exception_ptr&) {});
      }
      ASSERT_TRUE(poll_until(io, [&] { return locks.mutex.waiting() == 4; }));
      releaser = std::thread([&] { held->unlock(); });
      if (round % 2 == 0) std::this_thread::yield();
    }
    releaser.join();
    EXPECT_EQ(locks.mutex.waiting(), 0U);
    EXPECT_TRUE(locks.mutex.try_lock().has_value()) << round;
  }
}

}  // namespace
}  // namespace tessaly
