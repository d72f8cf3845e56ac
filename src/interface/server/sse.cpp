#include "interface/server/sse.h"

#include <array>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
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

asio::awaitable<std::optional<std::string>> next_event(
    EventChannel& channel, asio::steady_timer& idle, std::chrono::steady_clock::duration interval) {
  // An event already waiting needs no timer.
  std::optional<std::string> taken;
  bool ended = false;
  if (channel.try_receive([&](boost::system::error_code ec, std::string event) {
        ended = ec || event.empty();
        if (!ended) taken = std::move(event);
      })) {
    co_return taken;
  }
  idle.expires_after(interval);
  auto group = asio::experimental::make_parallel_group(channel.async_receive(asio::deferred),
                                                       idle.async_wait(asio::deferred));
  // Both outcomes come back: an event that arrives just as the timer fires is kept, not lost.
  auto [order, received, event, waited] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (!received) {
    if (event.empty()) co_return std::nullopt;
    co_return std::move(event);
  }
  // The receive was cancelled because the timer came first, not because the stream ended.
  if (order[0] == 1 && !waited) {
    co_return std::string(kKeepAliveComment);
  }
  co_return std::nullopt;
}

}  // namespace tessaly::interface::server
