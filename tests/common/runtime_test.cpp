#include "common/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/task_group.h"
#include "support/log_capture.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;

asio::awaitable<std::thread::id> worker_id() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  co_return std::this_thread::get_id();
}

// Counts its live copies, so that a test sees whether the frames holding one were destroyed.
class Tracked {
 public:
  explicit Tracked(std::atomic<int>& live) : live_(&live) { ++*live_; }
  Tracked(const Tracked& o) : live_(o.live_) { ++*live_; }
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() { --*live_; }

 private:
  std::atomic<int>* live_;
};

asio::awaitable<void> sleep_holding(Tracked /*held*/, std::chrono::hours duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> join_holding(Tracked /*held*/, TaskGroup& group) { co_await group.join(); }

TEST(Runtime, AHandlerThatThrowsIsLoggedAndItsWorkerGoesOnServing) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"a standard exception", [] { throw std::runtime_error("disk on fire"); },
       "ERROR tessaly::runtime: A handler failed on a worker: disk on fire"},
      {"anything else", [] { throw 7; },
       "ERROR tessaly::runtime: A handler failed on a worker: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::LogCapture log;
    Runtime rt(1);
    // More failures than workers: each one would end a worker that let it through.
    for (int i = 0; i < 3; ++i) asio::post(rt.next_executor(), c.raise);
    EXPECT_NE(rt.block_on(worker_id()), std::this_thread::get_id());
    EXPECT_EQ(log.events(), std::vector<std::string>(3, c.logged));
  }
}

TEST(Runtime, RunHereKeepsTheTaskOnTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  const auto id = Runtime::run_here(
      []() -> asio::awaitable<std::thread::id> { co_return co_await worker_id(); }());
  EXPECT_EQ(id, caller);
}

TEST(Runtime, DroppingItWithWorkPendingFreesThatWork) {
  std::atomic<int> live{0};
  // Both groups outlive the runtime, as a component holding one may.
  TaskGroup sleepers;
  TaskGroup joiners;
  std::future<void> awaited;
  {
    Runtime rt(2);
    for (int i = 0; i < 50; ++i) {
      sleepers.spawn(rt.next_executor(), "tessaly::test", sleep_holding(Tracked(live), 1h));
    }
    joiners.spawn(rt.next_executor(), "tessaly::test", join_holding(Tracked(live), sleepers));
    awaited =
        asio::co_spawn(rt.next_executor(), sleep_holding(Tracked(live), 1h), asio::use_future);
  }  // must not wait for the hour
  EXPECT_EQ(live.load(), 0);
  EXPECT_EQ(sleepers.size(), 0U);
  EXPECT_EQ(joiners.size(), 0U);
  // Whoever waited on the dropped work is told, not left hanging.
  EXPECT_THROW(awaited.get(), std::future_error);
}

}  // namespace
}  // namespace tessaly
