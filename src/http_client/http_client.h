// The node's one HTTP client: libcurl's multi-socket interface driven by Asio sockets and timers,
// so no request ever costs a thread. On a thread-per-core runtime the client keeps one engine
// (multi handle, connection cache, sockets and timers) per worker, on that worker's own context:
// a request is served by the engine of the worker its coroutine runs on, so the whole transfer
// stays on that thread; a caller elsewhere (the main thread) is served by the engines in turn.
// Outside such a runtime there is one engine, on a strand of the executor given.
//
// A `Client` pools connections per host, up to its caps per host and in total; a request beyond
// a cap waits in line for a connection (within its own time-out) instead of failing. The caps
// are the client's: they are shared out among its engines, and an engine whose share would be
// nothing is not built (its worker's requests go to the others). Each request gets its own total
// time-out (covering the body) within the client's connect time-out. The response head arrives
// first; its body is then read whole or as pieces with back-pressure (the transfer pauses while
// the reader is behind). Dropping a `Response` cancels its transfer.
//
// Bounds on what comes from outside: a whole body read of a 2xx answer is refused past the
// request's `body_limit`; the body of any other answer, read whole for its error text, is cut at
// `kErrorBodyLimit`. Header names and values that would break the request head (CR, LF) are
// refused before anything is sent.
//
// Rules that differ from libcurl's defaults: only http and https URLs, never a guessed scheme; a
// time-out of zero is an immediate time-out; proxies come from the proxy variables, read once
// when the client is built; SSL_CERT_FILE and SSL_CERT_DIR are honoured; no
// `Expect: 100-continue`; no signals. Error texts never show a URL's user or password. No
// exception ever leaves a libcurl callback: a failure inside one fails its transfer.
//
// Lifetime: `shutdown()` ends every transfer, closes the sockets and frees the multi handles,
// each on its engine's context; dropping the last `Client` handle does the same once its
// transfers are done. When an io_context that runs an engine is destroyed first, that engine's
// transfers end there and then (readers still waiting are dropped with their coroutines), so
// nothing is left behind.
//
// Thread-safety: a `Client` may be used from any number of coroutines on any threads at once.
// A `Response` has one reader at a time, on any executor; it resumes on the reader's own. A
// second reader while one is waiting is a programming error and aborts the process. A cancelled
// wait (for instance the losing side of `a || timer`, or a request of a task that is being
// cancelled) ends its transfer and throws `operation_aborted`, as an Asio operation does; a
// later read of that response gives the error "request cancelled".
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/http_status.h"

namespace tessaly::http_client {

namespace asio = boost::asio;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Connections a client opens at once, to one host (name and port) and in total; 0 means no cap.
inline constexpr long kDefaultMaxHostConnections = 256;
inline constexpr long kDefaultMaxTotalConnections = 1024;
// Largest 2xx body a whole read accepts unless the request says otherwise.
inline constexpr std::size_t kDefaultBodyLimit = std::size_t{4} * 1024 * 1024;
// Where the body of a non-2xx answer is cut when it is read whole (it only feeds an error text).
inline constexpr std::size_t kErrorBodyLimit = std::size_t{64} * 1024;
// Bounds of a request's `receive_buffer` (libcurl's own).
inline constexpr std::size_t kMinReceiveBuffer = 1024;
inline constexpr std::size_t kMaxReceiveBuffer = std::size_t{10} * 1024 * 1024;

struct ClientOptions {
  // Total time of one request, from connecting until its body's last byte; no limit when unset.
  // Time spent waiting for a connection under the caps counts.
  std::optional<std::chrono::milliseconds> timeout;
  // Time allowed to connect (TCP and TLS); libcurl's default when unset.
  std::optional<std::chrono::milliseconds> connect_timeout;
  long max_host_connections = kDefaultMaxHostConnections;
  long max_total_connections = kDefaultMaxTotalConnections;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Replace the client's total and connect time-outs for this request.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Largest 2xx body that `bytes()` and `text()` accept; pieces are not bounded by it.
  std::size_t body_limit = kDefaultBodyLimit;
  // Bytes read from the connection at a time, the most one piece holds (kept to
  // [kMinReceiveBuffer, kMaxReceiveBuffer]); 16 KiB when unset. The buffer lives as long as the
  // transfer: a long stream of small pieces wants a small one.
  std::optional<std::size_t> receive_buffer;

  static Request get(std::string url);
  static Request post(std::string url);
  Request& header(std::string name, std::string value);
  // Sets the body and, unless one is present, `Content-Type: application/json`.
  Request& json_body(std::string json);
  std::optional<std::string_view> find_header(std::string_view name) const;
};

using http_status::reason_phrase;
using http_status::status_text;
// The URL with its user and password removed, fit for errors and log lines.
std::string redact_url(std::string_view url);
// The error of a body that was read but is not what the caller expected; `cause` is kept.
Error decode_error(Error cause);
// Decodes body bytes with the charset that a content type names (UTF-8 when none or unknown),
// each undecodable sequence becoming U+FFFD.
std::string decode_text(std::string_view bytes, std::string_view content_type);

namespace detail {
class Transfer;
class Engine;
}  // namespace detail

class Response {
 public:
  // An empty response: no transfer, status 0, an empty body.
  Response() = default;
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  // Cancels the transfer if its body has not been read to the end.
  ~Response();

  int status() const { return status_; }
  // Our own standard phrase for the code, never the server's.
  std::string_view reason() const { return reason_phrase(status_); }
  std::string status_text() const { return http_client::status_text(status_); }
  bool is_success() const { return status_ >= 200 && status_ <= 299; }
  // The Content-Type header's value; empty when absent.
  const std::string& content_type() const { return content_type_; }
  const Headers& headers() const { return headers_; }
  // First header of that name, compared without case.
  std::optional<std::string_view> header(std::string_view name) const;

  // The rest of the body, whole: for a 2xx answer at most the request's `body_limit` bytes (a
  // longer body is an error), for any other answer its first `kErrorBodyLimit` bytes.
  asio::awaitable<Result<std::string>> bytes();
  // The rest of the body decoded with the content type's charset (see `decode_text`), with the
  // bounds of `bytes()`; an error text is cut on a character boundary.
  asio::awaitable<Result<std::string>> text();
  // The next piece of the body, its boundaries anywhere; nullopt once the body has ended.
  // After an error or the end, every further call gives the same outcome.
  asio::awaitable<Result<std::optional<std::string>>> next_piece();

 private:
  friend class Client;
  Response(std::shared_ptr<detail::Transfer> transfer, int status, std::string content_type,
           Headers headers);
  // The readers without the one-reader check.
  asio::awaitable<Result<std::optional<std::string>>> read_piece();
  asio::awaitable<Result<std::string>> read_whole(std::size_t error_extra);

  std::shared_ptr<detail::Transfer> transfer_;
  int status_ = 0;
  std::string content_type_;
  Headers headers_;
};

class Client {
 public:
  // Builds an engine for every worker of the runtime that runs `executor`, or one on a strand
  // of `executor` when it is no runtime worker; reads the proxy and certificate variables now,
  // once.
  static Result<std::shared_ptr<Client>> create(const asio::any_io_executor& executor,
                                                ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and waits for the response head (any status). Fails when no head arrives:
  // bad URL or header, connection, TLS, proxy, time-out, a reply that breaks off before its
  // head, or a client that has been shut down.
  asio::awaitable<Result<Response>> send(Request request);

  // Ends every transfer (their readers get an error), closes every connection and frees the
  // multi handles, each on its engine's context; returns when that is done. Later sends fail.
  asio::awaitable<void> shutdown();

  // Connections opened so far (the pool's reuse shows in this figure).
  std::size_t connections_opened() const;

 private:
  struct Lane {
    asio::execution_context* context;
    std::shared_ptr<detail::Engine> engine;
  };
  explicit Client(std::vector<Lane> lanes);
  // The engine on `here`, or the next one in turn when `here` has none.
  detail::Engine& engine_for(const asio::execution_context* here);

  std::vector<Lane> lanes_;
  std::atomic<std::size_t> turn_{0};
};

}  // namespace tessaly::http_client
