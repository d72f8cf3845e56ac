#include "interface/server/sse.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <utility>

namespace tessaly::interface::server {

std::string event_text(std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  out.append("event: ").append(name).append("\n");
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = data.find_first_of("\r\n", start);
    out.append("data: ").append(data.substr(start, end - start)).append("\n");
    if (end == std::string_view::npos) break;
    start = end + 1;
    if (data[end] == '\r' && start < data.size() && data[start] == '\n') ++start;
  }
  out.append("\n");
  return out;
}

struct EventReader::Idle : std::enable_shared_from_this<Idle> {
  explicit Idle(const asio::any_io_executor& executor) : timer(executor) {}

  // Called by the timer: moves on to a later due time, or ends the pending receive.
  void expired() {
    armed = false;
    if (!waiting) return;  // the next wait arms it again
    if (std::chrono::steady_clock::now() < due) {
      arm();
      return;
    }
    comment_due = true;
    end_wait.emit(asio::cancellation_type::terminal);
  }
  void arm() {
    armed = true;
    timer.expires_at(due);
    timer.async_wait([self = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;  // re-armed, or the reader is gone
      if (auto idle = self.lock()) idle->expired();
    });
  }

  asio::steady_timer timer;
  // When the keep-alive comment is due if nothing comes first.
  std::chrono::steady_clock::time_point due;
  bool armed = false;
  // A receive is pending.
  bool waiting = false;
  // The timer, not the caller, ended the receive.
  bool comment_due = false;
  asio::cancellation_signal end_wait;
};

EventReader::EventReader(EventChannel& channel, const asio::any_io_executor& executor,
                         std::chrono::steady_clock::duration interval)
    : channel_(channel), interval_(interval), idle_(std::make_shared<Idle>(executor)) {}

asio::awaitable<std::optional<std::string>> EventReader::next() {
  // An event already waiting needs no timer.
  std::optional<std::string> taken;
  bool ended = false;
  if (channel_.try_receive([&](boost::system::error_code ec, std::string event) {
        ended = ec || event.empty();
        if (!ended) taken = std::move(event);
      })) {
    co_return taken;
  }
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  Idle& idle = *idle_;
  idle.due = std::chrono::steady_clock::now() + interval_;
  if (!idle.armed) idle.arm();
  // The caller's cancellation reaches the receive through the slot it waits on.
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([weak = std::weak_ptr<Idle>(idle_)](asio::cancellation_type type) {
      if (auto i = weak.lock()) i->end_wait.emit(type);
    });
  }
  idle.waiting = true;
  idle.comment_due = false;
  auto [ec, event] = co_await channel_.async_receive(
      asio::bind_cancellation_slot(idle.end_wait.slot(), asio::as_tuple(asio::use_awaitable)));
  idle.waiting = false;
  if (caller.is_connected()) caller.clear();
  // An event that arrives just as the timer fires is kept, not lost.
  if (!ec) {
    if (event.empty()) co_return std::nullopt;
    co_return std::move(event);
  }
  if (idle.comment_due && ec == asio::experimental::error::channel_cancelled &&
      state.cancelled() == asio::cancellation_type::none) {
    co_return std::string(kKeepAliveComment);
  }
  co_return std::nullopt;
}

}  // namespace tessaly::interface::server
