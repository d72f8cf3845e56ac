/*
 * Accepts TCP connections and serves each in its own task, choosing HTTP/2 with prior knowledge or
 * HTTP/1 from the first bytes a client sends. `Listener::bind` opens a nonblocking close-on-exec
 * socket itself and gives it to an asio acceptor. `serve` waits for readiness, accepts with
 * `accept4`, and spawns `serve_connection` on an executor from `executor_for` into the caller's
 * task group. `serve_stream` reads until the buffered bytes either stop matching the preface or
 * hold all of it. It then hands the buffer and the head deadline to the chosen protocol, so no
 * byte already read is lost.
 */
#include "interface/server/listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/log.h"

namespace tessaly::interface::server {

namespace beast = boost::beast;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "tessaly::interface::server";
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Whether the bytes so far could still be the HTTP/2 client preface.
bool preface_prefix(std::string_view bytes) {
  // Compares only as many bytes as both have: "PRI *" still matches, "GET" does not, and an empty
  // buffer matches, so the loop below always reads at least once.
  const auto n = std::min(bytes.size(), kH2Preface.size());
  return bytes.substr(0, n) == kH2Preface.substr(0, n);
}

std::string_view buffered(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

// Failures tied to one peer's connection; these are skipped without a log line or a pause.
bool skipped_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset;
}

template <typename Stream>
asio::awaitable<void> serve_stream(Stream stream, std::shared_ptr<const Router> router,
                                   ConnectionOptions options) {
  beast::flat_buffer buffer;
  // The first bytes decide; the head time-out covers them.
  const auto first_head_by = std::chrono::steady_clock::now() + options.head_timeout;
  stream.expires_at(first_head_by);
  // Stops at the first mismatch or once all 24 preface bytes are in. For example, a first read of
  // "GET / HTTP/1.1..." fails at its first byte, so HTTP/1 gets the whole buffer.
  while (buffered(buffer).size() < kH2Preface.size() && preface_prefix(buffered(buffer))) {
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
    // A read error or the head time-out ends the connection without any answer.
    if (ec) co_return;
    buffer.commit(n);
  }
  // True here only when the whole preface has arrived; bytes after it stay in the buffer for the
  // session.
  if (preface_prefix(buffered(buffer))) {
    co_await serve_http2(std::move(stream), std::move(buffer), std::move(router), options,
                         first_head_by);
    co_return;
  }
  co_await serve_http1(std::move(stream), std::move(buffer), std::move(router), options,
                       first_head_by);
}

}  // namespace

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket,
                                       std::shared_ptr<const Router> router,
                                       ConnectionOptions options) {
  co_await serve_stream(beast::tcp_stream(std::move(socket)), std::move(router), options);
}

asio::awaitable<void> serve_connection(MemoryStream stream, std::shared_ptr<const Router> router,
                                       ConnectionOptions options) {
  co_await serve_stream(std::move(stream), std::move(router), options);
}

Result<Listener> Listener::bind(const asio::any_io_executor& executor,
                                const asio::ip::tcp::endpoint& endpoint) {
  // Opened here rather than by the acceptor, which knows no close-on-exec.
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          endpoint.protocol().protocol());
  // A failure in any later step is returned through `fail` instead of being thrown.
  if (fd < 0) return fail(os_error_text(errno));
  asio::ip::tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  if (acceptor.assign(endpoint.protocol(), fd, ec); ec) {
    ::close(fd);
    return fail(os_error_text(ec.value()));
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // Once assigned, the descriptor belongs to the acceptor, which closes it when these early
  // returns destroy it.
  if (acceptor.bind(endpoint, ec); ec) return fail(os_error_text(ec.value()));
  if (acceptor.listen(128, ec); ec) return fail(os_error_text(ec.value()));
  return Listener(std::move(acceptor));
}

asio::ip::tcp::endpoint Listener::local_endpoint() const {
  boost::system::error_code ec;
  // On error this yields a default-constructed endpoint rather than throwing.
  return acceptor_.local_endpoint(ec);
}

asio::awaitable<void> Listener::serve(std::shared_ptr<const Router> router,
                                      ConnectionOptions options, ExecutorFor executor_for,
                                      TaskGroup& connections) {
  boost::system::error_code ignored;
  // Taken once so that every accepted descriptor is assigned with the listening socket's family.
  const auto protocol = acceptor_.local_endpoint(ignored).protocol();
  for (;;) {
    // Accepted here rather than by the acceptor, so that each socket is close-on-exec from the
    // start.
    auto [ec] = co_await acceptor_.async_wait(asio::socket_base::wait_read, kTuple);
    // Cancelling or closing the acceptor ends the loop.
    if (ec == asio::error::operation_aborted) co_return;
    int fd = -1;
    if (!ec) {
      fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) ec.assign(errno, asio::error::get_system_category());
    }
    // Readiness without a pending connection, or an interrupted call: retried at once.
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        ec == asio::error::interrupted) {
      continue;
    }
    auto executor = executor_for();
    asio::ip::tcp::socket socket(executor);
    if (!ec) {
      socket.assign(protocol, fd, ec);
      // A descriptor the socket did not take is still owned here, so it is closed.
      if (ec) ::close(fd);
    }
    if (ec) {
      if (!skipped_accept_error(ec)) {
        TLOG_ERROR(kTarget, "accept error: {}", ec.message());
        // Other accept errors are logged and retried after a second, so an error that persists
        // does not spin the loop.
        asio::steady_timer pause(acceptor_.get_executor(), std::chrono::seconds(1));
        co_await pause.async_wait(kTuple);
      }
      continue;
    }
    // A failing connection ends only its own task.
    connections.spawn(executor, std::string(kTarget),
                      serve_connection(std::move(socket), router, options));
  }
}

}  // namespace tessaly::interface::server
