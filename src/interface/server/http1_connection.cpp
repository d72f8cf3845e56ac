#include <fmt/format.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/http_status.h"
#include "interface/server/connection.h"

namespace tessaly::interface::server {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

template <typename Fields>
void put_headers(Fields& fields, const Response& response) {
  for (const auto& h : response.headers) fields.insert(h.name, h.value);
}

// Writes a whole answer; false when the connection failed. The head is put together here and
// sent with the body in one gather write: no header container, no serializer, no body copy.
template <typename Stream>
asio::awaitable<bool> write_whole(Stream& stream, const Response& response, bool head,
                                  bool keep_alive, unsigned version) {
  const auto& body = std::get<std::string>(response.body);
  std::string text;
  text.reserve(256);
  text += "HTTP/";
  text += static_cast<char>('0' + version / 10 % 10);
  text += '.';
  text += static_cast<char>('0' + version % 10);
  text += ' ';
  text += std::to_string(response.status);
  text += ' ';
  text += http_status::reason_phrase(response.status);
  text += "\r\n";
  for (const auto& h : response.headers) {
    text += h.name;
    text += ": ";
    text += h.value;
    text += "\r\n";
  }
  text += "content-length: ";
  text += std::to_string(body.size());
  // An HTTP/1.0 client takes the connection as closing unless told it stays.
  text += !keep_alive    ? "\r\nconnection: close\r\n\r\n"
          : version < 11 ? "\r\nconnection: keep-alive\r\n\r\n"
                         : "\r\n\r\n";
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(text),
                                                  asio::buffer(head ? std::string_view() : body)};
  auto [ec, n] = co_await asio::async_write(stream, buffers, kTuple);
  co_return !ec;
}

// One chunk of the chunked body: size line, data, line end.
std::string chunk_of(std::string_view data) {
  std::string out = fmt::format("{:x}\r\n", data.size());
  out.reserve(out.size() + data.size() + 2);
  out.append(data).append("\r\n");
  return out;
}

// Writes `bytes` whole. On a socket, what the send buffer takes at once goes straight out, so
// an event costs one system call and no round through the executor's queue; the rest waits.
template <typename Stream>
asio::awaitable<bool> write_now(Stream& stream, std::string_view bytes) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    const ssize_t n = ::send(stream.socket().native_handle(), bytes.data(), bytes.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    // Any failure is left to the asynchronous write, which reports it.
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    if (bytes.empty()) co_return true;
  }
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
  co_return !ec;
}

// Nothing reads the connection while events go out, so a client that has gone would be noticed
// only by the write after the one its reset answers, pieces later. Its end of stream is watched
// for instead: the channel is given up at once, and the producer stops at its next piece. Bytes
// of a further request end the watch; the close, if it follows, is then left to the writes.
template <typename Stream>
class CloseWatch {
 public:
  CloseWatch(Stream& /*stream*/, const std::shared_ptr<EventChannel>& /*channel*/) {}
};

template <>
class CloseWatch<beast::tcp_stream> {
 public:
  CloseWatch(beast::tcp_stream& stream, std::shared_ptr<EventChannel> channel)
      : state_(
            std::make_shared<State>(State{std::move(channel), stream.socket().native_handle()})) {
    // The wait may outlast the stream, up to the next request or the socket's closing; it holds
    // only the shared state, and runs on the connection's executor like the stream itself.
    stream.socket().async_wait(
        asio::ip::tcp::socket::wait_read,
        asio::bind_executor(stream.get_executor(), [state = state_](boost::system::error_code ec) {
          if (ec || state->ended) return;
          char byte = 0;
          const ssize_t n = ::recv(state->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            abandon(*state->channel);
          }
        }));
  }
  ~CloseWatch() {
    state_->ended = true;
    state_->channel.reset();
  }
  CloseWatch(const CloseWatch&) = delete;
  CloseWatch& operator=(const CloseWatch&) = delete;

 private:
  struct State {
    std::shared_ptr<EventChannel> channel;
    int fd;
    bool ended = false;
  };
  std::shared_ptr<State> state_;
};

// One write per event as soon as it arrives: chunked for HTTP/1.1, and for an HTTP/1.0 client,
// which knows no chunks, the bare events up to the close that ends the answer. No time-out
// applies while it runs.
template <typename Stream>
asio::awaitable<bool> write_stream(Stream& stream, const Response& response, bool head,
                                   unsigned version,
                                   std::chrono::steady_clock::duration keep_alive) {
  const auto& channel = std::get<EventStream>(response.body).channel;
  http::response<http::empty_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(response.status));
  res.reason(http_status::reason_phrase(response.status));
  put_headers(res, response);
  if (head) {
    abandon(*channel);
    res.insert("content-length", "0");
    auto [ec, n] = co_await http::async_write(stream, res, kTuple);
    co_return !ec;
  }
  const bool chunked = version >= 11;
  if (chunked) res.insert("transfer-encoding", "chunked");
  http::response_serializer<http::empty_body> serializer(res);
  if (auto [ec, n] = co_await http::async_write_header(stream, serializer, kTuple); ec) {
    // A producer may already be waiting on a full channel.
    abandon(*channel);
    co_return false;
  }
  const CloseWatch<Stream> watch(stream, channel);
  EventReader events(*channel, stream.get_executor(), keep_alive);
  for (;;) {
    auto event = co_await events.next();
    if (!event) break;
    // Named, not a temporary of a conditional: GCC 12 destroys those twice across a co_await.
    const std::string bytes = chunked ? chunk_of(*event) : std::move(*event);
    if (!co_await write_now(stream, bytes)) {
      // The client is gone: the producer's next send fails.
      abandon(*channel);
      co_return false;
    }
  }
  // Past the end event nobody sends; after a cancelled read a producer may still be waiting.
  abandon(*channel);
  if (!chunked) co_return true;
  auto [ec, n] = co_await asio::async_write(stream, http::make_chunk_last(), kTuple);
  co_return !ec;
}

// After an answer that left body bytes unread: stop sending, then read and drop what the client
// still sends for a short while, so that closing does not reset the answer away before the
// client has read it.
template <typename Stream>
asio::awaitable<void> lingering_close(Stream& stream) {
  shutdown_send(stream);
  constexpr std::size_t kMaxDrained = std::size_t{8} * 1024 * 1024;
  std::array<char, 16384> sink{};
  std::size_t drained = 0;
  stream.expires_after(std::chrono::seconds(1));
  while (drained < kMaxDrained) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
    drained += n;
  }
}

using Parser = http::request_parser<http::string_body>;

Request request_from(const Parser& parser) {
  const auto& h = parser.get();
  Request request;
  request.method = std::string(h.method_string());
  request.target = origin_form(h.target());
  for (const auto& field : h) {
    request.headers.push_back({lower(field.name_string()), std::string(field.value())});
  }
  return request;
}

// Where a request stops short of the router: nowhere, a close without an answer, or an answer
// of this status followed by the close.
enum class Stop : std::uint8_t {
  kNone,
  kClose,
  kBadRequest,
  kTimedOut,
  kHeadTooLarge,
};

int status_of(Stop stop) {
  switch (stop) {
    case Stop::kBadRequest:
      return 400;
    case Stop::kTimedOut:
      return 408;
    case Stop::kHeadTooLarge:
      return 431;
    default:
      return 0;
  }
}

// A parse failure that the client's bytes caused, as opposed to their end.
bool malformed(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more;
}

// Exactly one Host line, which HTTP/1.1 requires and HTTP/1.0 may leave out.
bool host_valid(const http::request_header<>& head) {
  const auto hosts = head.count(http::field::host);
  return hosts == 1 || (hosts == 0 && head.version() < 11);
}

std::string_view buffered(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

// Empty lines before a request line are dropped, as a robust server does; false when the
// connection ended first.
template <typename Stream>
asio::awaitable<bool> skip_empty_lines(Stream& stream, beast::flat_buffer& buffer) {
  for (;;) {
    std::string_view bytes = buffered(buffer);
    std::size_t empty = 0;
    while (bytes.substr(empty, 2) == "\r\n") empty += 2;
    buffer.consume(empty);
    bytes.remove_prefix(empty);
    // A lone carriage return may still be the start of one.
    if (!bytes.empty() && bytes != "\r") co_return true;
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
    if (ec) co_return false;
    buffer.commit(n);
  }
}

// Reads a request head within the stream's time-out.
template <typename Stream>
asio::awaitable<Stop> read_head(Stream& stream, beast::flat_buffer& buffer, Parser& parser) {
  if (!co_await skip_empty_lines(stream, buffer)) co_return Stop::kClose;
  auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple);
  if (ec == http::error::header_limit) co_return Stop::kHeadTooLarge;
  if (malformed(ec)) co_return Stop::kBadRequest;
  if (ec) co_return Stop::kClose;  // closed, timed out or unreadable
  if (!host_valid(parser.get())) co_return Stop::kBadRequest;
  co_return Stop::kNone;
}

// What a body read shares with the watch on its progress.
struct BodyWatch {
  explicit BodyWatch(const asio::any_io_executor& executor) : timer(executor) {}

  // Ends the read: the pending read of the stream through the signal, and any later one
  // through the flag, since a cancellation that comes between two reads reaches neither.
  void end(asio::cancellation_type type) {
    ended = true;
    stop.emit(type);
  }

  asio::steady_timer timer;
  asio::cancellation_signal stop;
  // When the latest read of the stream began.
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  bool reading = true;
  bool ended = false;
  bool timed_out = false;
};

// Checks the read each time its time-out is due from the latest read's start.
void arm(const std::shared_ptr<BodyWatch>& watch, std::chrono::steady_clock::duration timeout) {
  watch->timer.expires_at(watch->since + timeout);
  watch->timer.async_wait([watch, timeout](boost::system::error_code ec) {
    if (ec || !watch->reading) return;
    if (std::chrono::steady_clock::now() < watch->since + timeout) {
      arm(watch, timeout);
      return;
    }
    watch->timed_out = true;
    watch->end(asio::cancellation_type::terminal);
  });
}

// The stream as a body read sees it: each read notes when it began, and none begins once the
// read has ended.
template <typename Stream>
class WatchedReads {
 public:
  using executor_type = typename Stream::executor_type;

  WatchedReads(Stream& stream, BodyWatch& watch) : stream_(stream), watch_(watch) {}

  executor_type get_executor() const { return stream_.get_executor(); }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (watch_.ended) {
            asio::post(stream_.get_executor(),
                       asio::append(std::move(handler),
                                    boost::system::error_code(asio::error::operation_aborted),
                                    std::size_t{0}));
            return;
          }
          watch_.since = std::chrono::steady_clock::now();
          stream_.async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

 private:
  Stream& stream_;
  BodyWatch& watch_;
};

// Reads the rest of the message. Only progress is timed: the read ends with
// `beast::error::timeout` once `timeout` has passed without a byte.
template <typename Stream>
asio::awaitable<beast::error_code> read_progressing(Stream& stream, beast::flat_buffer& buffer,
                                                    Parser& parser,
                                                    std::chrono::steady_clock::duration timeout) {
  // A body that is already buffered whole needs no watch: the read takes it from the buffer.
  if (const auto left = parser.content_length_remaining(); left && *left <= buffer.size()) {
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    co_return ec;
  }
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return asio::error::operation_aborted;
  auto watch = std::make_shared<BodyWatch>(stream.get_executor());
  // The caller's cancellation ends the read as the watch does.
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([weak = std::weak_ptr<BodyWatch>(watch)](asio::cancellation_type type) {
      if (auto w = weak.lock()) w->end(type);
    });
  }
  arm(watch, timeout);
  WatchedReads<Stream> reads(stream, *watch);
  auto [ec, n] = co_await http::async_read(
      reads, buffer, parser, asio::bind_cancellation_slot(watch->stop.slot(), kTuple));
  if (caller.is_connected()) caller.clear();
  watch->reading = false;
  watch->timer.cancel();
  if (ec && watch->timed_out) co_return beast::error::timeout;
  co_return ec;
}

// One request as it goes through the connection.
struct Exchange {
  Request request;
  unsigned version = 11;
  bool keep_alive = true;
  bool head = false;
  // Body bytes that were not read, which would be taken for the next request.
  bool body_left = false;
};

// Reads the body that the head announces, unless the answer can do without it. A body that
// stops arriving ends the request.
template <typename Stream>
asio::awaitable<Stop> read_body(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                Exchange& exchange, const Router& router,
                                std::chrono::steady_clock::duration timeout) {
  Request& request = exchange.request;
  const auto declared = parser.content_length();
  if (declared && *declared > kMaxBodyBytes) {
    request.body_state = BodyState::kTooLarge;
    exchange.body_left = true;
    co_return Stop::kNone;
  }
  if (parser.is_done()) co_return Stop::kNone;
  const std::string* expect = request.header("expect");
  const bool wants_continue = expect != nullptr && lower(*expect) == "100-continue";
  if (wants_continue && router.body_decision(request) == BodyDecision::kAnswerWithoutBody) {
    request.body_state = BodyState::kUnread;
    exchange.body_left = true;
    co_return Stop::kNone;
  }
  if (wants_continue) {
    http::response<http::empty_body> go_on{http::status::continue_, exchange.version};
    if (auto [ec, n] = co_await http::async_write(stream, go_on, kTuple); ec) {
      co_return Stop::kClose;
    }
  }
  parser.body_limit(kMaxBodyBytes);
  const beast::error_code ec = co_await read_progressing(stream, buffer, parser, timeout);
  if (ec == beast::error::timeout) co_return Stop::kTimedOut;
  if (ec == http::error::body_limit) {
    request.body_state = BodyState::kTooLarge;
    exchange.body_left = true;
  } else if (ec) {
    request.body_state = BodyState::kFailed;
    request.body_error = ec.message();
    exchange.body_left = true;
  } else {
    request.body = std::move(parser.get().body());
  }
  co_return Stop::kNone;
}

// Writes the answer; false when the connection failed.
template <typename Stream>
asio::awaitable<bool> answer(Stream& stream, beast::flat_buffer& buffer, const Response& response,
                             const Exchange& exchange, const ConnectionOptions& options) {
  if (!response.is_stream()) {
    co_return co_await write_whole(stream, response, exchange.head, exchange.keep_alive,
                                   exchange.version);
  }
  // A stream holds the connection for long: its read buffer, empty now, goes until the next
  // request needs one.
  if (buffer.size() == 0) buffer.shrink_to_fit();
  co_return co_await write_stream(stream, response, exchange.head, exchange.version,
                                  options.event_keep_alive);
}

}  // namespace

template <typename Stream>
asio::awaitable<void> serve_http1(Stream stream, beast::flat_buffer buffer,
                                  std::shared_ptr<const Router> router, ConnectionOptions options,
                                  std::chrono::steady_clock::time_point first_head_by) {
  for (bool first = true;; first = false) {
    Parser parser;
    parser.header_limit(kMaxHeadBytes);
    parser.body_limit(boost::none);
    // From the connection's opening, then from each answer.
    if (first) {
      stream.expires_at(first_head_by);
    } else {
      stream.expires_after(options.head_timeout);
    }
    Exchange exchange;
    Stop stop = co_await read_head(stream, buffer, parser);
    stream.expires_never();
    if (stop == Stop::kNone) {
      exchange.version = parser.get().version();
      exchange.keep_alive = parser.keep_alive();
      exchange.head = parser.get().method() == http::verb::head;
      exchange.request = request_from(parser);
      stop = co_await read_body(stream, buffer, parser, exchange, *router,
                                options.body_progress_timeout);
    }
    if (stop == Stop::kClose) break;
    if (stop != Stop::kNone) {
      co_await write_whole(stream, rejection(status_of(stop), ""), false, false, 11);
      co_await lingering_close(stream);
      co_return;
    }
    // Upgrade (h2c included) is not offered: the request is served as HTTP/1.1.
    Response response = co_await router->handle(std::move(exchange.request));
    if (exchange.body_left) exchange.keep_alive = false;
    if (!co_await answer(stream, buffer, response, exchange, options)) break;
    if (exchange.body_left) {
      co_await lingering_close(stream);
      co_return;
    }
    if (response.is_stream() && exchange.version < 11) exchange.keep_alive = false;
    if (!exchange.keep_alive) break;
  }
  shutdown_send(stream);
}

template asio::awaitable<void> serve_http1(beast::tcp_stream, beast::flat_buffer,
                                           std::shared_ptr<const Router>, ConnectionOptions,
                                           std::chrono::steady_clock::time_point);
template asio::awaitable<void> serve_http1(MemoryStream, beast::flat_buffer,
                                           std::shared_ptr<const Router>, ConnectionOptions,
                                           std::chrono::steady_clock::time_point);

}  // namespace tessaly::interface::server
