// Serving one accepted connection: the first bytes pick the protocol, then the connection's
// requests go through the router until either side closes. Knows nothing of routes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <memory>

#include "interface/server/router.h"
#include "interface/server/sse.h"

namespace tessaly::interface::server {

struct ConnectionOptions {
  // A request head must be complete this long after the connection opened or the previous
  // answer went out.
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(30);
  // An event stream that has been quiet this long gets a keep-alive comment.
  std::chrono::steady_clock::duration event_keep_alive = kKeepAliveInterval;
};

// Largest request head; a larger one is answered 431 and the connection closed.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket,
                                       std::shared_ptr<const Router> router,
                                       ConnectionOptions options);

// HTTP/1.1 on a stream whose first bytes are already in `buffer`.
asio::awaitable<void> serve_http1(boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer,
                                  std::shared_ptr<const Router> router, ConnectionOptions options);

// HTTP/2 (prior knowledge) on a stream whose buffer holds at least the client preface.
asio::awaitable<void> serve_http2(boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer,
                                  std::shared_ptr<const Router> router, ConnectionOptions options);

}  // namespace tessaly::interface::server
