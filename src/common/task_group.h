// Structured tasks: the one way the program starts a coroutine it does not await itself. A
// `TaskGroup` owns its children in the sense that matters: they run under its cancellation, an
// exception that escapes one is logged (where `detached` would drop it), and the group can be
// awaited until every child has ended. A child that ends leaves the group at once, so a group
// that serves many short tasks (connections, streams) does not grow.
//
// Each child runs on a strand of the executor it was spawned on, or on that executor itself when
// it belongs to a runtime worker (whose one thread makes it serial already). Children of one
// group may live on different io_contexts; cancellation reaches each of them where it runs,
// never on the thread that asked for it.
//
// Thread-safety: every operation may be called from any thread, children included.
// Lifetime: the group may be destroyed before its children; it then cancels them, and they
// finish on their own executors. A child whose context is destroyed before it ends counts as
// ended (its frame is destroyed with the context).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>

namespace tessaly {

namespace asio = boost::asio;

namespace detail {
class TaskGroupState;
}  // namespace detail

class TaskGroup {
 public:
  TaskGroup();
  // Cancels the children still running; it does not wait for them.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  TaskGroup(TaskGroup&&) = delete;
  TaskGroup& operator=(TaskGroup&&) = delete;

  // Starts `task` on `executor` (not empty), through a strand unless it is a worker's. An
  // exception that escapes it is logged at ERROR under the spawner's log `target`; the
  // `operation_aborted` error with which a child ends after the group cancelled it is its normal
  // end and is not logged.
  void spawn(const asio::any_io_executor& executor, std::string target, asio::awaitable<void> task);

  // Sends terminal cancellation to every child running now, and to every child spawned from
  // now on. A child sees it at its current (or next) asynchronous operation.
  void cancel();
  bool cancelled() const;

  // Children that have not ended yet.
  std::size_t size() const;

  // Completes once no child is running. When the awaiting coroutine is cancelled (its
  // cancellation slot fires), the children are cancelled in turn; `join` still waits for all of
  // them to end and then throws `operation_aborted`, as a cancelled operation does. As with any
  // Asio cancellation, the awaiting coroutine must run on a strand or a one-thread context.
  asio::awaitable<void> join();

 private:
  std::shared_ptr<detail::TaskGroupState> state_;
};

}  // namespace tessaly
