#include "common/task_group.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cassert>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/runtime.h"

namespace tessaly {
namespace detail {

// A joiner's wake-up. Its pending receive belongs to the joiner's own context, so a joiner still
// waiting when that context is destroyed is destroyed with it.
using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct TaskChild {
  explicit TaskChild(asio::any_io_executor e) : executor(std::move(e)) {}
  // Where the child runs, one step at a time.
  asio::any_io_executor executor;
  // Bound to the child's coroutine; emitted only on `executor`, so an emission never races the
  // child's own steps.
  asio::cancellation_signal signal;
  // Both touched only on `executor`.
  bool ended = false;
  bool cancel_sent = false;
  // Under the group's mutex: the slot is connected and may be emitted on; the cancellation was
  // sent (once: a child may still be cleaning up after the first).
  bool armed = false;
  bool cancel_posted = false;
};

class TaskGroupState {
 public:
  using Children = std::list<std::shared_ptr<TaskChild>>;

  Children::iterator add(std::shared_ptr<TaskChild> child) {
    std::lock_guard lock(mutex_);
    return children_.insert(children_.end(), std::move(child));
  }

  // Called once the child's co_spawn has returned; a group cancelled meanwhile reaches it now.
  void arm(const std::shared_ptr<TaskChild>& child) {
    std::lock_guard lock(mutex_);
    child->armed = true;
    if (cancelled_) send_cancel(child);
  }

  void remove(Children::iterator it) {
    std::lock_guard lock(mutex_);
    children_.erase(it);
    if (!children_.empty()) return;
    for (auto* joiner : joiners_) {
      // A full channel already holds a wake-up; the joiner re-checks the count anyway.
      (void)joiner->try_send(boost::system::error_code{});
    }
  }

  void cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (const auto& child : children_) {
      if (child->armed) send_cancel(child);
    }
  }

  bool cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return children_.size();
  }

  void add_joiner(WakeChannel* joiner) {
    std::lock_guard lock(mutex_);
    joiners_.push_back(joiner);
  }

  void remove_joiner(WakeChannel* joiner) {
    std::lock_guard lock(mutex_);
    std::erase(joiners_, joiner);
  }

 private:
  // Called with `mutex_` held. The posted step keeps the child alive, so the signal outlives every
  // emission on it.
  static void send_cancel(const std::shared_ptr<TaskChild>& child) {
    if (std::exchange(child->cancel_posted, true)) return;
    asio::post(child->executor, [child] {
      if (child->ended) return;
      child->cancel_sent = true;
      child->signal.emit(asio::cancellation_type::terminal);
    });
  }

  mutable std::mutex mutex_;
  Children children_;
  std::vector<WakeChannel*> joiners_;
  bool cancelled_ = false;
};

namespace {

// The child's place in its group, held by its completion handler: it is given up when the child
// ends, or when its handler is destroyed unrun (the child's context went away first).
class Membership {
 public:
  Membership(std::shared_ptr<TaskGroupState> state, TaskGroupState::Children::iterator it)
      : state_(std::move(state)), it_(it) {}
  Membership(Membership&& o) noexcept : state_(std::move(o.state_)), it_(o.it_) {}
  Membership& operator=(Membership&&) = delete;
  Membership(const Membership&) = delete;
  Membership& operator=(const Membership&) = delete;
  ~Membership() { release(); }

  void release() noexcept {
    if (auto state = std::move(state_)) {
      try {
        state->remove(it_);
      } catch (...) {
        // Only a failing std::mutex can throw here; the entry then stays until the group goes.
      }
    }
  }

 private:
  std::shared_ptr<TaskGroupState> state_;
  TaskGroupState::Children::iterator it_;
};

// The text to log for an exception that ended a child, or nothing when the child only obeyed
// the group's cancellation.
std::optional<std::string> escaped_text(const std::exception_ptr& escaped, bool cancel_sent) {
  try {
    std::rethrow_exception(escaped);
  } catch (const boost::system::system_error& e) {
    if (cancel_sent && e.code() == asio::error::operation_aborted) return std::nullopt;
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

class ChildEnd {
 public:
  ChildEnd(Membership membership, std::shared_ptr<TaskChild> child, std::string target)
      : membership_(std::move(membership)), child_(std::move(child)), target_(std::move(target)) {}

  // Runs on the child's executor.
  void operator()(const std::exception_ptr& escaped) {
    child_->ended = true;
    if (escaped) {
      if (auto text = escaped_text(escaped, child_->cancel_sent)) {
        TLOG_ERROR(target_, "Task failed: {}", *text);
      }
    }
    membership_.release();
  }

 private:
  Membership membership_;
  std::shared_ptr<TaskChild> child_;
  std::string target_;
};

// Registers a joiner's channel for the joiner's lifetime, frame destruction included.
class JoinerRegistration {
 public:
  JoinerRegistration(std::shared_ptr<TaskGroupState> state, WakeChannel& channel)
      : state_(std::move(state)), channel_(&channel) {
    state_->add_joiner(channel_);
  }
  ~JoinerRegistration() {
    try {
      state_->remove_joiner(channel_);
    } catch (...) {
      // Only a failing std::mutex can throw here; nothing else can be done about it.
    }
  }
  JoinerRegistration(const JoinerRegistration&) = delete;
  JoinerRegistration& operator=(const JoinerRegistration&) = delete;
  JoinerRegistration(JoinerRegistration&&) = delete;
  JoinerRegistration& operator=(JoinerRegistration&&) = delete;

 private:
  std::shared_ptr<TaskGroupState> state_;
  WakeChannel* channel_;
};

}  // namespace
}  // namespace detail

TaskGroup::TaskGroup() : state_(std::make_shared<detail::TaskGroupState>()) {}

TaskGroup::~TaskGroup() {
  try {
    state_->cancel();
  } catch (...) {
    // Posting the cancellation failed (out of memory): the children run on unstopped.
  }
}

void TaskGroup::spawn(const asio::any_io_executor& executor, std::string target,
                      asio::awaitable<void> task) {
  assert(executor && "a child needs an executor to run on");
  // A worker's context is run by its one thread, so its steps are serial already; any other
  // context may be run by several.
  const bool serial = Workers::of(asio::query(executor, asio::execution::context)) != nullptr;
  auto child = std::make_shared<detail::TaskChild>(
      serial ? executor : asio::any_io_executor(asio::make_strand(executor)));
  detail::Membership membership(state_, state_->add(child));
  auto slot = child->signal.slot();
  const auto& runs_on = child->executor;
  asio::co_spawn(
      runs_on, std::move(task),
      asio::bind_cancellation_slot(
          slot, asio::bind_executor(
                    runs_on, detail::ChildEnd(std::move(membership), child, std::move(target)))));
  state_->arm(child);
}

void TaskGroup::cancel() { state_->cancel(); }

bool TaskGroup::cancelled() const { return state_->cancelled(); }

std::size_t TaskGroup::size() const { return state_->size(); }

asio::awaitable<void> TaskGroup::join() {
  const auto state = state_;
  detail::WakeChannel wake(co_await asio::this_coro::executor, 1);
  const detail::JoinerRegistration registration(state, wake);
  bool aborted = false;
  while (state->size() != 0) {
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      // The awaiting coroutine is being cancelled: pass it on, then keep waiting for the
      // children, which still hold what they borrowed from it.
      aborted = true;
      state->cancel();
      co_await asio::this_coro::reset_cancellation_state();
      continue;
    }
    try {
      co_await wake.async_receive(asio::as_tuple(asio::use_awaitable));
    } catch (const boost::system::system_error&) {
      // Cancelled before the wait began; the next round sees it in the cancellation state.
    }
  }
  if (aborted) throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace tessaly
