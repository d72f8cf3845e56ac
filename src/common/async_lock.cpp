#include "common/async_lock.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <cassert>

namespace tessaly {
namespace detail {

// Waiters still queued (only at shutdown) are dropped with their coroutines, never resumed.
LockCore::~LockCore() = default;

bool LockCore::try_acquire(bool exclusive) {
  std::lock_guard lk(mutex_);
  if (!queue_.empty() || writer_) return false;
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
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this, exclusive](auto handler) {
        Waiter w;
        w.exclusive = exclusive;
        w.wake = resume_later(std::move(handler));
        enqueue(std::move(w));
      },
      asio::use_awaitable);
}

void LockCore::acquire_blocking(bool exclusive) {
  if (try_acquire(exclusive)) return;
  // Shared, so the waker never touches a promise that the woken thread has already dropped.
  auto granted = std::make_shared<std::promise<void>>();
  auto done = granted->get_future();
  Waiter w;
  w.exclusive = exclusive;
  w.blocked = granted;
  enqueue(std::move(w));
  done.wait();
}

void LockCore::enqueue(Waiter w) {
  std::deque<Waiter> ready;
  {
    std::lock_guard lk(mutex_);
    queue_.push_back(std::move(w));
    // The lock may have been released between the failed try and this push.
    ready = grantable();
  }
  wake(std::move(ready));
}

void LockCore::release(bool exclusive) {
  std::deque<Waiter> ready;
  {
    std::lock_guard lk(mutex_);
    if (exclusive) {
      assert(writer_);
      writer_ = false;
    } else {
      assert(readers_ > 0);
      --readers_;
    }
    ready = grantable();
  }
  wake(std::move(ready));
}

std::deque<LockCore::Waiter> LockCore::grantable() {
  std::deque<Waiter> ready;
  while (!queue_.empty() && !writer_) {
    Waiter& head = queue_.front();
    if (head.exclusive) {
      if (readers_ > 0) break;
      writer_ = true;
    } else {
      ++readers_;
    }
    ready.push_back(std::move(head));
    queue_.pop_front();
  }
  return ready;
}

void LockCore::wake(std::deque<Waiter> ready) {
  for (auto& w : ready) {
    if (w.blocked != nullptr) {
      w.blocked->set_value();
    } else {
      w.wake();
    }
  }
}

std::size_t LockCore::waiting() const {
  std::lock_guard lk(mutex_);
  return queue_.size();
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
