// Locks that may be held across a `co_await`: `AsyncMutex` and the fair reader-writer lock
// `AsyncRwLock`. Waiters are served strictly in arrival order, so a waiting writer holds back
// every reader that arrives after it. Both can be taken from a coroutine (the waiter suspends,
// no worker thread blocks) or, through the `*_blocking` calls, from a thread that is not an
// io_context worker (the main thread). Guards release on destruction and are movable.
//
// A coroutine's wait belongs to its own execution context: it resumes on the coroutine's own
// executor, and when that context is destroyed with the waiter still queued, the waiter leaves
// the queue and its coroutine frame is freed (a grant it had not yet run passes on).
// A waiter whose cancellation slot fires (per-operation cancellation, as `||` of the awaitable
// operators and `co_spawn` with a bound slot deliver it) leaves the queue at once and resumes by
// throwing `system_error` with `operation_aborted`. If the lock was granted to it but it has not
// resumed yet, it passes the lock on to the next waiter instead. Everyone else keeps their place.
//
// Thread-safety: every operation may be called from any thread; a waiter's cancellation must be
// emitted where the waiter runs (its executor or strand), as for any Asio operation. The lock
// must outlive its guards; waiters still queued when a lock is destroyed are dropped with their
// coroutines.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace tessaly {

namespace asio = boost::asio;

namespace detail {

// A move-only `void()` callable. (Asio 1.81's any_completion_handler recurses on move-assignment.)
class UniqueTask {
 public:
  UniqueTask() = default;
  template <typename F>
  requires(!std::is_same_v<std::decay_t<F>, UniqueTask>) UniqueTask(F f)
      : impl_(std::make_unique<Impl<F>>(std::move(f))) {}  // NOLINT: implicit
  explicit operator bool() const { return impl_ != nullptr; }
  // Runs the task once and forgets it.
  void operator()() {
    auto impl = std::move(impl_);
    if (impl) impl->run();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct Impl : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// Resumes an Asio completion handler on its own executor, never inside the caller's frame.
template <typename Handler>
UniqueTask resume_later(Handler handler) {
  return [h = std::move(handler)]() mutable {
    auto ex = asio::get_associated_executor(h);
    asio::post(ex, std::move(h));
  };
}

// A suspended coroutine's completion handler `void(error_code)`, resumed at most once and always
// by a post to its own executor, never inside the caller's frame.
class ParkedHandler {
 public:
  using ErrorCode = boost::system::error_code;
  ParkedHandler() = default;
  template <typename Handler>
  static ParkedHandler of(Handler handler) {
    auto post_to_own_executor = [h = std::move(handler)](ErrorCode ec) mutable {
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    };
    ParkedHandler parked;
    parked.impl_ =
        std::make_unique<Impl<decltype(post_to_own_executor)>>(std::move(post_to_own_executor));
    return parked;
  }
  explicit operator bool() const { return impl_ != nullptr; }
  void resume(ErrorCode ec) {
    auto impl = std::move(impl_);
    impl->resume(ec);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void resume(ErrorCode ec) = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F&& f) : f(std::move(f)) {}
    void resume(ErrorCode ec) override { f(ec); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// The shared queue discipline of both locks: `writers` exclusive holders, `readers` shared ones.
class LockCore {
 public:
  LockCore() = default;
  LockCore(const LockCore&) = delete;
  LockCore& operator=(const LockCore&) = delete;
  ~LockCore();

  bool try_acquire(bool exclusive);
  asio::awaitable<void> acquire(bool exclusive);
  void acquire_blocking(bool exclusive);
  void release(bool exclusive);

  // Waiters not yet granted (for tests and diagnostics).
  std::size_t waiting() const;

 private:
  struct Waiter;
  class Registry;
  struct CancelOnSignal;

  template <typename Handler>
  void park(Waiter& w, Handler handler);
  void link(Waiter& w);
  void unlink(Waiter& w);
  void release_locked(bool exclusive);
  // Grants every waiter that may run now, called with `mutex_` held. Blocked threads are woken
  // at once; coroutine waiters come back as a chain for `resume`, to be posted after unlocking.
  Waiter* grant_locked();
  static void resume(Waiter* chain);
  void cancel(Waiter& w);
  void abandon(Waiter& w);
  // Called when the lock was granted and the waiter runs again; throws if it was cancelled.
  void settle(Waiter& w);
  void retire(Waiter& w);

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  // Arrival order; the nodes live in the waiting frames (or the blocked threads' stacks).
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::size_t queued_ = 0;
};

}  // namespace detail

// Exclusive async mutex, first come first served.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : core_(std::exchange(o.core_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        core_ = std::exchange(o.core_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    bool owns_lock() const { return core_ != nullptr; }
    // Releases early; a no-op when already released.
    void unlock() {
      if (core_ != nullptr) std::exchange(core_, nullptr)->release(true);
    }

   private:
    friend class AsyncMutex;
    explicit Guard(detail::LockCore* core) : core_(core) {}
    detail::LockCore* core_ = nullptr;
  };

  // Waits for the mutex inside a coroutine.
  asio::awaitable<Guard> lock();
  // Blocks the calling thread; never call it from an io_context worker.
  Guard lock_blocking();
  // Takes the mutex only if it is free and nobody is waiting.
  std::optional<Guard> try_lock();

  std::size_t waiting() const { return core_.waiting(); }

 private:
  detail::LockCore core_;
};

// Fair reader-writer lock: many readers or one writer; waiters in arrival order.
class AsyncRwLock {
 public:
  template <bool kExclusive>
  class BasicGuard {
   public:
    BasicGuard() = default;
    BasicGuard(BasicGuard&& o) noexcept : core_(std::exchange(o.core_, nullptr)) {}
    BasicGuard& operator=(BasicGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        core_ = std::exchange(o.core_, nullptr);
      }
      return *this;
    }
    ~BasicGuard() { unlock(); }
    bool owns_lock() const { return core_ != nullptr; }
    void unlock() {
      if (core_ != nullptr) std::exchange(core_, nullptr)->release(kExclusive);
    }

   private:
    friend class AsyncRwLock;
    explicit BasicGuard(detail::LockCore* core) : core_(core) {}
    detail::LockCore* core_ = nullptr;
  };
  using ReadGuard = BasicGuard<false>;
  using WriteGuard = BasicGuard<true>;

  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();
  // Blocking forms for the main thread; never call them from an io_context worker.
  ReadGuard read_blocking();
  WriteGuard write_blocking();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

  std::size_t waiting() const { return core_.waiting(); }

 private:
  detail::LockCore core_;
};

// A value behind an `AsyncRwLock`, the form in which components keep shared mutable parts.
template <typename T>
class AsyncShared {
 public:
  explicit AsyncShared(T value) : value_(std::move(value)) {}

  template <bool kExclusive>
  class Access {
   public:
    using Value = std::conditional_t<kExclusive, T, const T>;
    Value& operator*() const { return *value_; }
    Value* operator->() const { return value_; }
    void unlock() { guard_.unlock(); }

   private:
    friend class AsyncShared;
    Access(AsyncRwLock::BasicGuard<kExclusive> g, Value* v) : guard_(std::move(g)), value_(v) {}
    AsyncRwLock::BasicGuard<kExclusive> guard_;
    Value* value_;
  };

  asio::awaitable<Access<false>> read() { co_return Access<false>(co_await lock_.read(), &value_); }
  asio::awaitable<Access<true>> write() { co_return Access<true>(co_await lock_.write(), &value_); }
  Access<false> read_blocking() { return Access<false>(lock_.read_blocking(), &value_); }
  Access<true> write_blocking() { return Access<true>(lock_.write_blocking(), &value_); }

  AsyncRwLock& lock() { return lock_; }

 private:
  AsyncRwLock lock_;
  T value_;
};

// A value behind an `AsyncMutex`: the form of the node's shared engines (mission, swarm,
// economy), where one holder at a time may keep the lock across a suspension.
template <typename T>
class AsyncLocked {
 public:
  explicit AsyncLocked(T value) : value_(std::move(value)) {}

  class Access {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() { guard_.unlock(); }

   private:
    friend class AsyncLocked;
    Access(AsyncMutex::Guard g, T* v) : guard_(std::move(g)), value_(v) {}
    AsyncMutex::Guard guard_;
    T* value_;
  };

  asio::awaitable<Access> lock() { co_return Access(co_await mutex_.lock(), &value_); }
  // For the main thread only, never an io_context worker.
  Access lock_blocking() { return Access(mutex_.lock_blocking(), &value_); }

  AsyncMutex& mutex() { return mutex_; }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace tessaly
