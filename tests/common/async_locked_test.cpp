/*
 * Checks that AsyncLocked lets only one coroutine hold its value at a time, even while the holder
 * is suspended. 200 bump tasks are spawned on the Runtime's context, and each one yields while it
 * holds the lock. After every future completes, the test reads the final counter through
 * lock_blocking.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/async_lock.h"
#include "common/runtime.h"

namespace tessaly {
namespace {

struct Counter {
  int value = 0;
  int inside = 0;
  int max_inside = 0;
};

// Each task holds the lock across a suspension; nobody else may get in meanwhile.
asio::awaitable<void> bump(AsyncLocked<Counter>& shared) {
  auto c = co_await shared.lock();
  c->max_inside = std::max(c->max_inside, ++c->inside);
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  ++c->value;
  --c->inside;
}

TEST(AsyncLocked, OneHolderAtATimeAcrossSuspensions) {
  Runtime rt(4);
  AsyncLocked<Counter> shared(Counter{});
  constexpr int kTasks = 200;
  std::vector<std::future<void>> done;
  done.reserve(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    done.push_back(asio::co_spawn(rt.context(), bump(shared), asio::use_future));
  }
  for (auto& f : done) f.get();
  auto c = shared.lock_blocking();
  EXPECT_EQ(c->value, kTasks);
  // A second holder entering during another task's post would have pushed inside to 2.
  EXPECT_EQ(c->max_inside, 1);
}

}  // namespace
}  // namespace tessaly
