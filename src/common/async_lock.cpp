#include "common/async_lock.h"

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>
#include <cassert>
#include <condition_variable>

namespace tessaly {
namespace detail {

struct LockCore::Waiter {
  enum class State {
    kQueued,
    kGranted,    // the lock is its own; the coroutine has not run yet
    kCancelled,  // left the queue; resumes with operation_aborted
    kAbandoned,  // left the queue with its context or its lock; the frame is being freed
    kDone,
  };

  Waiter(LockCore& c, bool excl) : core(c), exclusive(excl) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  // Only a granted waiter whose frame is dropped before it ran still holds something: the lock.
  // (A queued one owns its own frame through its handler, so it cannot be destroyed.) Every
  // other state was reached on this thread or before the post that resumed it, and the lock
  // may already be gone if it was abandoned with its lock.
  ~Waiter() {
    if (state == State::kGranted || state == State::kQueued) core.retire(*this);
  }

  LockCore& core;
  const bool exclusive;
  // `state`, `cancel_after_grant` and the queue links are guarded by `core.mutex_`.
  State state = State::kQueued;
  bool cancel_after_grant = false;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;  // also links a chain of granted waiters
  // A coroutine waiter: its handler and the registry of its execution context.
  ParkedHandler handler;
  Registry* registry = nullptr;
  // A blocked thread, woken under `core.mutex_` so that it cannot leave before the notify ends.
  std::condition_variable* blocked = nullptr;
  // Links in the registry, guarded by the registry's mutex.
  bool registered = false;
  Waiter* reg_prev = nullptr;
  Waiter* reg_next = nullptr;
};

// The coroutine waiters of one execution context. When the context shuts down (it is being
// destroyed), nothing will ever run their handlers, so they leave their queues and their frames
// are freed; grants they would have passed on go to the next waiters.
class LockCore::Registry : public asio::execution_context::service {
 public:
  using key_type = Registry;
  explicit Registry(asio::execution_context& context) : service(context) {}

  void add(Waiter& w) {
    std::lock_guard lk(mutex_);
    w.reg_prev = tail_;
    w.reg_next = nullptr;
    (tail_ != nullptr ? tail_->reg_next : head_) = &w;
    tail_ = &w;
    w.registered = true;
  }

  void remove(Waiter& w) {
    std::lock_guard lk(mutex_);
    if (w.registered) unlink(w);
  }

  // Removes a waiter that was just granted; its handler is posted to this context right after,
  // outside the lock's mutex, and `posted` follows.
  void remove_for_grant(Waiter& w) {
    std::lock_guard lk(mutex_);
    if (w.registered) unlink(w);
    posting_.fetch_add(1, std::memory_order_relaxed);
  }
  void posted() {
    if (posting_.fetch_sub(1, std::memory_order_acq_rel) == 1) posting_.notify_all();
  }

 private:
  void unlink(Waiter& w) {
    (w.reg_prev != nullptr ? w.reg_prev->reg_next : head_) = w.reg_next;
    (w.reg_next != nullptr ? w.reg_next->reg_prev : tail_) = w.reg_prev;
    w.reg_prev = w.reg_next = nullptr;
    w.registered = false;
  }

  void shutdown() override {
    for (;;) {
      Waiter* w = nullptr;
      {
        std::lock_guard lk(mutex_);
        w = head_;
        if (w == nullptr) break;
        unlink(*w);
      }
      // No thread runs this context any more, so the frame (and `w` in it) stays alive until
      // its handler is taken and dropped, here or, if it was granted meanwhile, by the
      // scheduler's own shutdown.
      w->core.abandon(*w);
    }
    // A release on another thread may have granted one of ours just before: let it finish its
    // post while the scheduler is still there to take it.
    for (int n = posting_.load(); n != 0; n = posting_.load()) posting_.wait(n);
  }

  std::mutex mutex_;
  std::atomic<int> posting_{0};
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

struct LockCore::CancelOnSignal {
  Waiter* w;
  void operator()(asio::cancellation_type type) const {
    // Leaving the queue undoes nothing, so every kind of cancellation is honoured.
    constexpr auto kAny = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                          asio::cancellation_type::total;
    if ((type & kAny) != asio::cancellation_type::none) w->core.cancel(*w);
  }
};

LockCore::~LockCore() {
  Waiter* chain = nullptr;
  {
    std::lock_guard lk(mutex_);
    while (head_ != nullptr) {
      Waiter& w = *head_;
      assert(w.blocked == nullptr && "a thread is blocked on a lock being destroyed");
      unlink(w);
      if (w.registry != nullptr) w.registry->remove(w);
      w.state = Waiter::State::kAbandoned;
      w.next = chain;
      chain = &w;
    }
  }
  // Dropping a handler frees its frame, and the waiter with it.
  while (chain != nullptr) {
    Waiter* w = chain;
    chain = w->next;
    auto h = std::move(w->handler);
  }
}

bool LockCore::try_acquire(bool exclusive) {
  std::lock_guard lk(mutex_);
  if (head_ != nullptr || writer_) return false;
  if (exclusive) {
    if (readers_ > 0) return false;
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

asio::awaitable<void> LockCore::acquire(bool exclusive) {
  if (try_acquire(exclusive)) co_return;
  Waiter w(*this, exclusive);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ParkedHandler::ErrorCode)>(
      [&w](auto handler) { w.core.park(w, std::move(handler)); }, asio::use_awaitable);
  settle(w);
}

template <typename Handler>
void LockCore::park(Waiter& w, Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  asio::execution_context& context =
      asio::query(asio::get_associated_executor(handler), asio::execution::context);
  w.registry = &asio::use_service<Registry>(context);
  w.handler = ParkedHandler::of(std::move(handler));
  // Installed before the waiter is visible, so no grant can resume it first.
  if (slot.is_connected()) slot.template emplace<CancelOnSignal>(CancelOnSignal{&w});
  w.registry->add(w);
  Waiter* ready = nullptr;
  {
    std::lock_guard lk(mutex_);
    link(w);
    // The lock may have been released between the failed try and the link.
    ready = grant_locked();
  }
  resume(ready);
}

void LockCore::acquire_blocking(bool exclusive) {
  if (try_acquire(exclusive)) return;
  std::condition_variable granted;
  Waiter w(*this, exclusive);
  w.blocked = &granted;
  std::unique_lock lk(mutex_);
  link(w);
  Waiter* ready = grant_locked();
  if (ready != nullptr) {
    lk.unlock();
    resume(ready);
    lk.lock();
  }
  granted.wait(lk, [&w] { return w.state == Waiter::State::kGranted; });
  w.state = Waiter::State::kDone;
}

void LockCore::link(Waiter& w) {
  w.prev = tail_;
  w.next = nullptr;
  (tail_ != nullptr ? tail_->next : head_) = &w;
  tail_ = &w;
  ++queued_;
}

void LockCore::unlink(Waiter& w) {
  (w.prev != nullptr ? w.prev->next : head_) = w.next;
  (w.next != nullptr ? w.next->prev : tail_) = w.prev;
  w.prev = w.next = nullptr;
  --queued_;
}

void LockCore::release(bool exclusive) {
  Waiter* ready = nullptr;
  {
    std::lock_guard lk(mutex_);
    release_locked(exclusive);
    ready = grant_locked();
  }
  resume(ready);
}

void LockCore::release_locked(bool exclusive) {
  if (exclusive) {
    assert(writer_);
    writer_ = false;
  } else {
    assert(readers_ > 0);
    --readers_;
  }
}

LockCore::Waiter* LockCore::grant_locked() {
  Waiter* chain = nullptr;
  Waiter** tail = &chain;
  while (head_ != nullptr && !writer_) {
    Waiter& w = *head_;
    if (w.exclusive) {
      if (readers_ > 0) break;
      writer_ = true;
    } else {
      ++readers_;
    }
    unlink(w);
    w.state = Waiter::State::kGranted;
    if (w.blocked != nullptr) {
      w.blocked->notify_one();
      continue;
    }
    w.registry->remove_for_grant(w);
    *tail = &w;
    tail = &w.next;
  }
  return chain;
}

void LockCore::resume(Waiter* chain) {
  while (chain != nullptr) {
    Waiter* w = chain;
    chain = w->next;
    Registry* registry = w->registry;
    // From here on the frame may run, and end, on another thread.
    w->handler.resume({});
    registry->posted();
  }
}

void LockCore::cancel(Waiter& w) {
  ParkedHandler h;
  Waiter* ready = nullptr;
  {
    std::lock_guard lk(mutex_);
    if (w.state == Waiter::State::kGranted) {
      w.cancel_after_grant = true;
      return;
    }
    if (w.state != Waiter::State::kQueued) return;
    unlink(w);
    if (w.registry != nullptr) w.registry->remove(w);
    w.state = Waiter::State::kCancelled;
    h = std::move(w.handler);
    // A writer that leaves may let the readers behind it in.
    ready = grant_locked();
  }
  resume(ready);
  h.resume(asio::error::operation_aborted);
}

void LockCore::abandon(Waiter& w) {
  ParkedHandler h;
  Waiter* ready = nullptr;
  {
    std::lock_guard lk(mutex_);
    if (w.state != Waiter::State::kQueued) return;
    unlink(w);
    w.state = Waiter::State::kAbandoned;
    h = std::move(w.handler);
    ready = grant_locked();
  }
  resume(ready);
  // `h` goes out of scope here and frees the frame.
}

void LockCore::settle(Waiter& w) {
  Waiter* ready = nullptr;
  bool aborted = false;
  {
    std::lock_guard lk(mutex_);
    aborted = w.cancel_after_grant;
    w.state = Waiter::State::kDone;
    if (aborted) {
      release_locked(w.exclusive);
      ready = grant_locked();
    }
  }
  resume(ready);
  if (aborted) throw boost::system::system_error(asio::error::operation_aborted);
}

void LockCore::retire(Waiter& w) {
  Waiter* ready = nullptr;
  {
    std::lock_guard lk(mutex_);
    if (w.state == Waiter::State::kQueued) {
      unlink(w);
      if (w.registry != nullptr) w.registry->remove(w);
    } else {
      release_locked(w.exclusive);
    }
    w.state = Waiter::State::kDone;
    ready = grant_locked();
  }
  resume(ready);
}

std::size_t LockCore::waiting() const {
  std::lock_guard lk(mutex_);
  return queued_;
}

}  // namespace detail

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await core_.acquire(true);
  co_return Guard(&core_);
}

AsyncMutex::Guard AsyncMutex::lock_blocking() {
  core_.acquire_blocking(true);
  return Guard(&core_);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (!core_.try_acquire(true)) return std::nullopt;
  return Guard(&core_);
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  co_await core_.acquire(false);
  co_return ReadGuard(&core_);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  co_await core_.acquire(true);
  co_return WriteGuard(&core_);
}

AsyncRwLock::ReadGuard AsyncRwLock::read_blocking() {
  core_.acquire_blocking(false);
  return ReadGuard(&core_);
}

AsyncRwLock::WriteGuard AsyncRwLock::write_blocking() {
  core_.acquire_blocking(true);
  return WriteGuard(&core_);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  if (!core_.try_acquire(false)) return std::nullopt;
  return ReadGuard(&core_);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  if (!core_.try_acquire(true)) return std::nullopt;
  return WriteGuard(&core_);
}

}  // namespace tessaly
