// The engine's event loop: libcurl's sockets and timer driven by the engine's executor, and the
// readers an action wakes.
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "http_client/callback_guard.h"
#include "http_client/engine.h"

namespace tessaly::http_client::detail {

void Engine::action(curl_socket_t fd, int events, bool resume_here) {
  if (multi_ == nullptr) return;
  int running = 0;
  deferring_ = resume_here;
  curl_multi_socket_action(multi_, fd, events, &running);
  deferring_ = false;
  collect_done();
  close_if_idle();
  if (woken_.empty()) return;
  // Out of libcurl and out of the engine's state: a reader on this thread's executor goes on
  // here and now, without a round through the queue. One it wakes in turn is posted.
  std::vector<Waiter> ready;
  ready.swap(woken_);
  for (auto& w : ready) w.dispatch();
  ready.clear();
  if (woken_.empty()) woken_.swap(ready);
}

int Engine::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  return guarded(-1, nullptr, [&] { return static_cast<Engine*>(self)->socket_changed(fd, what); });
}

void Engine::forget_socket(curl_socket_t fd) {
  own_.erase(fd);
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  // Asio must forget the descriptor before its number can be reused.
  it->second->closed = true;
  it->second->desc.release();
  sockets_.erase(it);
}

int Engine::socket_changed(curl_socket_t fd, int what) {
  if (what == CURL_POLL_REMOVE) {
    // A connection of ours going idle in the cache stays registered, which saves three system
    // calls per request on a kept-alive connection; its close callback forgets it. Any other
    // descriptor is forgotten now: libcurl closes some of its own (the resolver's) without the
    // close callback, and a stale registration would shadow the next socket with that number.
    if (auto it = sockets_.find(fd); it != sockets_.end() && own_.contains(fd)) {
      it->second->want = 0;
    } else {
      forget_socket(fd);
    }
    return 0;
  }
  std::shared_ptr<Socket> s;
  if (auto it = sockets_.find(fd); it == sockets_.end()) {
    s = std::make_shared<Socket>(*home_);
    boost::system::error_code ec;
    s->desc.assign(fd, ec);
    if (ec) return -1;
    sockets_.emplace(fd, s);
  } else {
    s = it->second;
    if ((what & CURL_POLL_OUT) == 0 && s->wrote) {
      // Asio keeps a descriptor registered for writing once it waited for it, and every later
      // wait to read wakes the loop once more for the writable socket. Register it afresh once
      // the connection only reads (the waits still pending end unheard).
      auto fresh = std::make_shared<Socket>(*home_);
      s->closed = true;
      s->desc.release();
      boost::system::error_code ec;
      fresh->desc.assign(fd, ec);
      if (ec) {
        sockets_.erase(it);
        return -1;
      }
      it->second = fresh;
      s = std::move(fresh);
    }
  }
  s->want = what;
  arm(s, fd);
  return 0;
}

void Engine::arm(const std::shared_ptr<Socket>& s, curl_socket_t fd) {
  auto weak = weak_from_this();
  if ((s->want & CURL_POLL_IN) != 0 && !s->reading) {
    s->reading = true;
    s->desc.async_wait(asio::posix::descriptor_base::wait_read,
                       [weak, s, fd](boost::system::error_code ec) {
                         s->reading = false;
                         auto self = weak.lock();
                         if (!self || s->closed) return;
                         // A cancelled wait may have hidden a re-registration: arm again.
                         if (!ec && (s->want & CURL_POLL_IN) != 0)
                           self->action(fd, CURL_CSELECT_IN, true);
                         if (!s->closed) self->arm(s, fd);
                       });
  }
  if ((s->want & CURL_POLL_OUT) != 0 && !s->writing) {
    s->writing = true;
    s->wrote = true;
    s->desc.async_wait(asio::posix::descriptor_base::wait_write,
                       [weak, s, fd](boost::system::error_code ec) {
                         s->writing = false;
                         auto self = weak.lock();
                         if (!self || s->closed) return;
                         // A cancelled wait may have hidden a re-registration: arm again.
                         if (!ec && (s->want & CURL_POLL_OUT) != 0)
                           self->action(fd, CURL_CSELECT_OUT, true);
                         if (!s->closed) self->arm(s, fd);
                       });
  }
}

int Engine::on_timer(CURLM*, long timeout_ms, void* self) {
  return guarded(-1, nullptr,
                 [&] { return static_cast<Engine*>(self)->timer_changed(timeout_ms); });
}

// libcurl moves its timer on nearly every call; moving an Asio timer costs a system call each
// time its expiry is the earliest. So: "now" is a post, a later time only records the wish while
// the armed timer is due before it (on expiry it re-arms for the wish), and "none" only forgets.
int Engine::timer_changed(long timeout_ms) {
  if (!timer_) return -1;
  const std::uint64_t turn = ++timer_turn_;
  timeout_now_ = false;
  if (timeout_ms < 0) {
    timer_due_.reset();
    return 0;
  }
  if (timeout_ms == 0) {
    timer_due_.reset();
    if (starting_) {
      timeout_now_ = true;
      return 0;
    }
    asio::post(*home_, [weak = weak_from_this(), turn] {
      auto e = weak.lock();
      if (e && e->timer_turn_ == turn) e->action(CURL_SOCKET_TIMEOUT, 0, true);
    });
    return 0;
  }
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  timer_due_ = due;
  if (!timer_armed_ || due < timer_->expiry()) arm_timer(due);
  return 0;
}

void Engine::arm_timer(std::chrono::steady_clock::time_point at) {
  timer_armed_ = true;
  const std::uint64_t arming = ++timer_arming_;
  timer_->expires_at(at);
  timer_->async_wait([weak = weak_from_this(), arming](boost::system::error_code ec) {
    auto e = weak.lock();
    // A newer arming replaced this one.
    if (!e || e->timer_arming_ != arming) return;
    e->timer_armed_ = false;
    if (ec || !e->timer_due_ || !e->timer_) return;
    if (*e->timer_due_ > std::chrono::steady_clock::now()) {
      e->arm_timer(*e->timer_due_);
      return;
    }
    e->timer_due_.reset();
    e->action(CURL_SOCKET_TIMEOUT, 0, true);
  });
}

curl_socket_t Engine::on_open(void* self, curlsocktype, curl_sockaddr* addr) {
  return guarded(CURL_SOCKET_BAD, nullptr, [&]() -> curl_socket_t {
    int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    static_cast<Engine*>(self)->own_.insert(fd);
    static_cast<Engine*>(self)->connections_.fetch_add(1);
    return fd;
  });
}

int Engine::on_close(void* self, curl_socket_t fd) {
  // The descriptor is closed even when forgetting it failed: it must not leak.
  const int forgotten =
      guarded(1, nullptr, [&] { return static_cast<Engine*>(self)->socket_closed(fd); });
  return ::close(fd) == 0 ? forgotten : 1;
}

int Engine::socket_closed(curl_socket_t fd) {
  forget_socket(fd);
  return 0;
}

void Engine::woken(Waiter w) {
  if (!w) return;
  if (deferring_) {
    try {
      woken_.push_back(std::move(w));
      return;
    } catch (...) {
      // No room to defer it: posted at once instead.
    }
  }
  w.post();
}

}  // namespace tessaly::http_client::detail
