#include "common/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/runtime.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

constexpr const char* kTarget = "tessaly::test::spawner";

// A set of children that wait long and report how their waits ended.
struct Children {
  Children(const asio::any_io_executor& ex, int n)
      : count(n), all_started(ex, 1), all_ended(ex, 1) {}
  const int count;
  std::atomic<int> started{0};
  std::atomic<int> aborted{0};
  std::atomic<int> expired{0};
  std::atomic<int> ended{0};
  Signal all_started;
  Signal all_ended;
};

// Waits on a timer far longer than any test runs, so only cancellation ends it in time (and a
// missing cancellation fails the test instead of passing it late).
asio::awaitable<void> wait_long(Children& c) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 60s);
  if (c.started.fetch_add(1) + 1 == c.count) c.all_started.try_send(boost::system::error_code{});
  struct EndReport {
    explicit EndReport(Children& children) : c(children) {}
    EndReport(const EndReport&) = delete;
    EndReport& operator=(const EndReport&) = delete;
    ~EndReport() {
      if (c.ended.fetch_add(1) + 1 == c.count) c.all_ended.try_send(boost::system::error_code{});
    }
    Children& c;
  } report(c);
  try {
    co_await timer.async_wait(asio::use_awaitable);
    ++c.expired;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) ++c.aborted;
    throw;
  }
}

asio::awaitable<void> until(Signal& signal) {
  co_await signal.async_receive(asio::as_tuple(asio::use_awaitable));
}

TEST(TaskGroup, CancellingTheGroupEndsEveryChildWithoutAnError) {
  const testing::LogCapture log;
  Runtime rt(2);
  TaskGroup group;
  Children children(rt.next_executor(), 20);
  for (int i = 0; i < children.count; ++i)
    group.spawn(rt.next_executor(), kTarget, wait_long(children));
  rt.block_on(until(children.all_started));
  group.cancel();
  rt.block_on(group.join());

  EXPECT_EQ(children.aborted.load(), children.count);
  EXPECT_EQ(children.expired.load(), 0);
  EXPECT_EQ(group.size(), 0U);
  // The abort with which a cancelled child ends is its normal end.
  EXPECT_EQ(log.events(), std::vector<std::string>{});
}

TEST(TaskGroup, AChildSpawnedAfterCancellationStartsCancelled) {
  Runtime rt(1);
  TaskGroup group;
  Children children(rt.next_executor(), 1);
  group.cancel();
  group.spawn(rt.next_executor(), kTarget, wait_long(children));
  rt.block_on(group.join());
  EXPECT_EQ(children.aborted.load(), 1);
  EXPECT_EQ(children.expired.load(), 0);
}

// A child may clean up after the cancellation (with its cancellation state reset); asking again
// does not cut that short.
TEST(TaskGroup, AChildIsCancelledOnceHoweverOftenTheGroupIsCancelled) {
  Runtime rt(2);
  TaskGroup group;
  Children children(rt.next_executor(), 1);
  Signal cleaning(rt.next_executor(), 1);
  Signal release(rt.next_executor(), 1);
  boost::system::error_code cleanup_error = asio::error::would_block;
  asio::any_io_executor child_executor;
  // Named: the coroutine reads the captures through the lambda, which must outlive it.
  const auto child = [&]() -> asio::awaitable<void> {
    try {
      co_await wait_long(children);
    } catch (const boost::system::system_error&) {
    }
    co_await asio::this_coro::reset_cancellation_state();
    child_executor = co_await asio::this_coro::executor;
    cleaning.try_send(boost::system::error_code{});
    std::tie(cleanup_error) = co_await release.async_receive(asio::as_tuple(asio::use_awaitable));
  };
  group.spawn(rt.next_executor(), kTarget, child());
  rt.block_on(until(children.all_started));
  group.cancel();
  rt.block_on(until(cleaning));
  group.cancel();
  // Behind anything the second cancellation queued on the child's strand.
  asio::post(child_executor, [&release] { release.try_send(boost::system::error_code{}); });
  rt.block_on(group.join());
  EXPECT_EQ(children.aborted.load(), 1);
  EXPECT_EQ(cleanup_error, boost::system::error_code{});
}

// The parent's cancellation reaches the children through the join it waits in, and the join
// returns only once they have all ended: the parent never runs on while they still do.
TEST(TaskGroup, CancellingTheJoiningParentCancelsTheChildrenAndWaitsForThem) {
  Runtime rt(2);
  TaskGroup group;
  Children children(rt.next_executor(), 8);
  for (int i = 0; i < children.count; ++i)
    group.spawn(rt.next_executor(), kTarget, wait_long(children));
  struct Seen {
    boost::system::error_code join_error;
    std::size_t left_at_end = 0;
    std::size_t winner = 0;
  };
  const auto parent = [&]() -> asio::awaitable<Seen> {
    Seen out;
    const auto ended = co_await ([&]() -> asio::awaitable<void> {
      try {
        co_await group.join();
      } catch (const boost::system::system_error& e) {
        out.join_error = e.code();
      }
      out.left_at_end = group.size();
    }() || until(children.all_started));
    out.winner = ended.index();
    co_return out;
  };
  // On a strand: the branches of `||` share the parent's executor, and on several threads
  // without one they would race each other.
  const Seen result =
      asio::co_spawn(asio::make_strand(rt.next_executor()), parent(), asio::use_future).get();

  EXPECT_EQ(result.winner, 1U);
  EXPECT_EQ(result.join_error, asio::error::operation_aborted);
  EXPECT_EQ(result.left_at_end, 0U);
  EXPECT_EQ(children.aborted.load(), children.count);
}

TEST(TaskGroup, AnExceptionThatEscapesAChildIsLoggedUnderTheSpawnersTarget) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"a standard exception", [] { throw std::runtime_error("disk on fire"); },
       "ERROR tessaly::test::spawner: Task failed: disk on fire"},
      // Not cancelled by the group: an abort from elsewhere is a failure like any other.
      {"an abort the group did not ask for",
       [] { throw boost::system::system_error(asio::error::operation_aborted, "read"); },
       "ERROR tessaly::test::spawner: Task failed: read: Operation canceled [system:125]"},
      {"anything else", [] { throw 7; },
       "ERROR tessaly::test::spawner: Task failed: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::LogCapture log;
    Runtime rt(2);
    TaskGroup group;
    std::atomic<int> finished{0};
    group.spawn(rt.next_executor(), kTarget,
                [](std::function<void()> raise) -> asio::awaitable<void> {
                  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                  raise();
                }(c.raise));
    // A sibling that succeeds is not disturbed by the failure.
    group.spawn(rt.next_executor(), kTarget, [](std::atomic<int>& done) -> asio::awaitable<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      ++done;
    }(finished));
    rt.block_on(group.join());
    EXPECT_EQ(log.events(), std::vector<std::string>{c.logged});
    EXPECT_EQ(finished.load(), 1);
  }
}

// Children on two contexts, joined from a third (the calling thread's own): nothing assumes one
// shared context.
TEST(TaskGroup, JoinWaitsForChildrenOnEveryContext) {
  Runtime first(1);
  Runtime second(1);
  TaskGroup group;
  std::atomic<int> done{0};
  constexpr int kPerContext = 50;
  const auto short_task = [](std::atomic<int>& counter,
                             std::chrono::milliseconds delay) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    ++counter;
  };
  for (int i = 0; i < kPerContext; ++i) {
    group.spawn(first.next_executor(), kTarget, short_task(done, std::chrono::milliseconds(i % 5)));
    group.spawn(second.next_executor(), kTarget,
                short_task(done, std::chrono::milliseconds(i % 7)));
  }
  Runtime::run_here(group.join());
  EXPECT_EQ(done.load(), 2 * kPerContext);
  EXPECT_EQ(group.size(), 0U);
}

// A context that several threads run: each child's steps and the cancellation sent to it take
// turns on the child's strand (the thread sanitizer sees any overlap), and every child still
// ends by the cancellation.
TEST(TaskGroup, ChildrenOnAContextOfSeveralThreadsAreCancelledBetweenTheirSteps) {
  asio::thread_pool pool(4);
  TaskGroup group;
  constexpr int kChildren = 16;
  constexpr int kStepLimit = 1'000'000;  // a missed cancellation ends the loop, failing the test
  std::atomic<int> started{0};
  std::atomic<int> aborted{0};
  std::atomic<int> finished{0};
  const auto stepping = [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    ++started;
    try {
      for (int i = 0; i < kStepLimit; ++i) {
        timer.expires_after(0s);
        co_await timer.async_wait(asio::use_awaitable);
      }
      ++finished;
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) ++aborted;
    }
  };
  for (int i = 0; i < kChildren; ++i) group.spawn(pool.get_executor(), kTarget, stepping());
  (void)testing::eventually([&] { return started.load() >= kChildren; }, 1s, 1ms);
  group.cancel();
  Runtime::run_here(group.join());
  pool.join();
  EXPECT_EQ(aborted.load(), kChildren);
  EXPECT_EQ(finished.load(), 0);
}

TEST(TaskGroup, JoiningAnEmptyGroupReturnsAtOnce) {
  TaskGroup group;
  Runtime::run_here(group.join());
  EXPECT_EQ(group.size(), 0U);
}

// A long-lived group (a listener's) serving many short children keeps none of them.
TEST(TaskGroup, ChildrenThatEndLeaveTheGroup) {
  Runtime rt(2);
  TaskGroup group;
  std::atomic<int> done{0};
  constexpr int kChildren = 5000;
  for (int i = 0; i < kChildren; ++i) {
    group.spawn(rt.next_executor(), kTarget,
                [](std::atomic<int>& counter) -> asio::awaitable<void> {
                  ++counter;
                  co_return;
                }(done));
  }
  rt.block_on(group.join());
  EXPECT_EQ(done.load(), kChildren);
  EXPECT_EQ(group.size(), 0U);
}

// Dropping the group is the parent leaving its scope: the children are stopped, not orphaned.
TEST(TaskGroup, DroppingTheGroupCancelsItsChildren) {
  Runtime rt(2);
  Children children(rt.next_executor(), 4);
  {
    TaskGroup group;
    for (int i = 0; i < children.count; ++i) {
      group.spawn(rt.next_executor(), kTarget, wait_long(children));
    }
    rt.block_on(until(children.all_started));
  }
  rt.block_on(until(children.all_ended));
  EXPECT_EQ(children.aborted.load(), children.count);
  EXPECT_EQ(children.expired.load(), 0);
}

}  // namespace
}  // namespace tessaly
