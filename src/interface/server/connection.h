// Serving one accepted connection: the first bytes pick the protocol, then the connection's
// requests go through the router until either side closes. Knows nothing of routes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <memory>

#include "interface/server/memory_stream.h"
#include "interface/server/router.h"
#include "interface/server/sse.h"

namespace tessaly::interface::server {

struct ConnectionOptions {
  // A request head must be complete this long after the connection opened or the previous
  // answer went out.
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(30);
  // A request body that gets no byte for this long ends its request.
  std::chrono::steady_clock::duration body_progress_timeout = std::chrono::seconds(30);
  // An event stream that has been quiet this long gets a keep-alive comment.
  std::chrono::steady_clock::duration event_keep_alive = kKeepAliveInterval;
};

// Largest request head; a larger one is answered 431 and the connection closed.
inline constexpr std::size_t kMaxHeadBytes = std::size_t{64} * 1024;

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket,
                                       std::shared_ptr<const Router> router,
                                       ConnectionOptions options);
// The same over bytes in memory.
asio::awaitable<void> serve_connection(MemoryStream stream, std::shared_ptr<const Router> router,
                                       ConnectionOptions options);

// The transports serve a `boost::beast::tcp_stream` or a `MemoryStream`.
//
// HTTP/1.1 on a stream whose first bytes are already in `buffer`; the first request head must be
// complete by `first_head_by`.
template <typename Stream>
asio::awaitable<void> serve_http1(Stream stream, boost::beast::flat_buffer buffer,
                                  std::shared_ptr<const Router> router, ConnectionOptions options,
                                  std::chrono::steady_clock::time_point first_head_by);

// HTTP/2 (prior knowledge) on a stream whose buffer holds at least the client preface.
template <typename Stream>
asio::awaitable<void> serve_http2(Stream stream, boost::beast::flat_buffer buffer,
                                  std::shared_ptr<const Router> router, ConnectionOptions options,
                                  std::chrono::steady_clock::time_point first_head_by);

// What the transports need of a stream beyond reading, writing and its time-out.
inline void shutdown_send(boost::beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}
inline void shutdown_send(MemoryStream& stream) { stream.shutdown_send(); }
// Shuts both directions and ends a waiting read.
inline void close_both(boost::beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream.socket().cancel(ignored);
}
inline void close_both(MemoryStream& stream) { stream.close(); }
// Where an answer is written: past the head time-out, which covers the reads only.
inline asio::ip::tcp::socket& untimed(boost::beast::tcp_stream& stream) { return stream.socket(); }
inline MemoryStream& untimed(MemoryStream& stream) { return stream; }

}  // namespace tessaly::interface::server
