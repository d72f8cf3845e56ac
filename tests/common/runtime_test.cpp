#include "common/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessaly {
namespace {

asio::awaitable<std::thread::id> worker_id() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  co_return std::this_thread::get_id();
}

TEST(Runtime, BlockOnRunsTheTaskOnAWorker) {
  Runtime rt(2);
  const auto id = rt.block_on(worker_id());
  EXPECT_NE(id, std::this_thread::get_id());
}

TEST(Runtime, RunHereKeepsTheTaskOnTheCallingThread) {
  Runtime rt(1);
  const auto caller = std::this_thread::get_id();
  const auto id = Runtime::run_here(
      []() -> asio::awaitable<std::thread::id> { co_return co_await worker_id(); }());
  EXPECT_EQ(id, caller);
}

TEST(Runtime, DroppingItStopsPendingWork) {
  auto rt = std::make_unique<Runtime>(1);
  std::atomic<bool> finished{false};
  asio::co_spawn(
      rt->context(),
      [&finished]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
        finished = true;
      },
      asio::detached);
  rt.reset();  // must not wait for the hour
  EXPECT_FALSE(finished);
}

}  // namespace
}  // namespace tessaly
