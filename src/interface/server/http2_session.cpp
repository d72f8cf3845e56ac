// HTTP/2 with prior knowledge through an nghttp2 server session. Everything here runs on the
// connection's strand: the reader, the writer, and the stream tasks (their strands sit on it).
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include "common/task_group.h"
#include "interface/server/connection.h"

namespace tessaly::interface::server {

namespace beast = boost::beast;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "tessaly::interface::server";
constexpr std::uint32_t kMaxConcurrentStreams = 256;
// Bytes gathered from nghttp2 before one socket write.
constexpr std::size_t kWriteBatch = 64 * 1024;

// One drained-or-closed wake-up for a stream's event pump.
using Signal = asio::experimental::channel<void(boost::system::error_code)>;

bool declared_too_large(const Request& request) {
  const std::string* length = request.header("content-length");
  if (length == nullptr) return false;
  std::uint64_t declared = 0;
  const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
  return ec == std::errc::result_out_of_range ||
         (ec == std::errc{} && end == length->data() + length->size() && declared > kMaxBodyBytes);
}

using Clock = std::chrono::steady_clock;

struct Stream {
  Request request;
  std::size_t head_bytes = 0;
  bool head_too_large = false;
  bool head_done = false;
  bool dispatched = false;
  // While the body is read: the next byte of it is due by then.
  Clock::time_point body_by = Clock::time_point::max();
  // The handler runs, in `work`: cancelling that ends it, its model call and lock waits with it.
  bool handling = false;
  TaskGroup work;
  // The answer being sent.
  bool answering = false;
  std::string pending;  // whole body, or the event not yet taken by nghttp2
  std::size_t offset = 0;
  bool ended = false;  // no more bytes will follow `pending`
  std::shared_ptr<EventChannel> channel;
  std::unique_ptr<Signal> drained;
};

// The session's use of its byte stream, the same for every kind of stream.
class SessionIo {
 public:
  virtual ~SessionIo() = default;
  virtual asio::any_io_executor executor() = 0;
  // What has arrived, without waiting: `would_block` when nothing has.
  virtual std::size_t read_now(asio::mutable_buffer buffer, boost::system::error_code& ec) = 0;
  // Completes once bytes, or the end, can be read.
  virtual asio::awaitable<boost::system::error_code> wait_readable() = 0;
  // The whole buffer, with no time-out.
  virtual asio::awaitable<boost::system::error_code> write(asio::const_buffer buffer) = 0;
  virtual void close() = 0;
};

template <typename Stream>
class SessionIoOf;

template <>
class SessionIoOf<beast::tcp_stream> final : public SessionIo {
 public:
  explicit SessionIoOf(beast::tcp_stream stream) : stream_(std::move(stream)) {
    stream_.socket().non_blocking(true, nonblocking_);
  }
  asio::any_io_executor executor() override { return stream_.get_executor(); }
  std::size_t read_now(asio::mutable_buffer buffer, boost::system::error_code& ec) override {
    if (nonblocking_) {
      ec = nonblocking_;
      return 0;
    }
    return stream_.socket().read_some(buffer, ec);
  }
  asio::awaitable<boost::system::error_code> wait_readable() override {
    // Straight on the socket: the writer keeps the head time-out.
    auto [ec] = co_await stream_.socket().async_wait(asio::socket_base::wait_read, kTuple);
    co_return ec;
  }
  asio::awaitable<boost::system::error_code> write(asio::const_buffer buffer) override {
    auto [ec, n] = co_await asio::async_write(untimed(stream_), buffer, kTuple);
    co_return ec;
  }
  void close() override { close_both(stream_); }

 private:
  beast::tcp_stream stream_;
  boost::system::error_code nonblocking_;
};

template <>
class SessionIoOf<MemoryStream> final : public SessionIo {
 public:
  explicit SessionIoOf(MemoryStream stream) : stream_(std::move(stream)) {}
  asio::any_io_executor executor() override { return stream_.get_executor(); }
  std::size_t read_now(asio::mutable_buffer buffer, boost::system::error_code& ec) override {
    return stream_.read_now(buffer, ec);
  }
  asio::awaitable<boost::system::error_code> wait_readable() override {
    auto [ec, n] = co_await stream_.async_wait_readable(kTuple);
    co_return ec;
  }
  asio::awaitable<boost::system::error_code> write(asio::const_buffer buffer) override {
    auto [ec, n] = co_await asio::async_write(stream_, buffer, kTuple);
    co_return ec;
  }
  void close() override { stream_.close(); }

 private:
  MemoryStream stream_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::unique_ptr<SessionIo> io, std::shared_ptr<const Router> router,
          ConnectionOptions options, std::chrono::steady_clock::time_point first_head_by)
      : io_(std::move(io)),
        router_(std::move(router)),
        options_(options),
        wake_(io_->executor()),
        head_by_(first_head_by),
        handlers_done_(io_->executor()) {}

  ~Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  asio::awaitable<void> run(beast::flat_buffer buffer);

 private:
  bool open();
  asio::awaitable<void> write_loop();
  enum class Drained { kEmpty, kMore, kClosed };
  bool feed(const void* data, std::size_t size);
  Drained drain();
  void wake() { wake_.cancel(); }
  void dispatch(std::int32_t id, Stream& s);
  asio::awaitable<void> answer(std::int32_t id);
  asio::awaitable<void> pump(std::int32_t id, std::shared_ptr<Stream> s);
  void submit(std::int32_t id, Stream& s, const Response& response, bool with_body);
  void close_stream(const std::shared_ptr<Stream>& s);
  void await_body(Stream& s);
  void end_stalled_bodies();
  void close_all_streams();
  asio::awaitable<void> handlers_ended();

  static Session& of(void* user) { return *static_cast<Session*>(user); }
  std::shared_ptr<Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // nghttp2 callbacks: none may throw into the C library.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) noexcept;
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) noexcept;
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t len, void* user) noexcept;
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) noexcept;
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void*) noexcept;
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) noexcept;
  static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) noexcept;

  std::unique_ptr<SessionIo> io_;
  std::shared_ptr<const Router> router_;
  ConnectionOptions options_;
  nghttp2_session* session_ = nullptr;
  asio::steady_timer wake_;
  // While no stream has its head complete, the next head is due by `head_by_`; the writer's
  // sleep ends then.
  std::chrono::steady_clock::time_point head_by_;
  std::size_t heads_open_ = 0;
  // No body is due before this; `end_stalled_bodies` looks again then.
  Clock::time_point bodies_due_ = Clock::time_point::max();
  // Handlers still running, those of closed streams included; these streams stay reachable here
  // until their handlers end.
  std::size_t handlers_ = 0;
  std::map<std::int32_t, std::shared_ptr<Stream>> closed_handling_;
  // Woken when the last handler ends.
  asio::steady_timer handlers_done_;
  bool reading_ = true;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  asio::any_io_executor executor_;
  TaskGroup tasks_;
  bool failed_ = false;
  bool sent_all_ = false;  // the writer has ended
};

int Session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) noexcept {
  try {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    of(user).streams_[frame->hd.stream_id] = std::make_shared<Stream>();
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) noexcept {
  try {
    auto s = of(user).find(frame->hd.stream_id);
    if (!s || s->dispatched) return 0;
    // Counted as the advertised header-list limit counts it.
    s->head_bytes += namelen + valuelen + 32;
    if (s->head_bytes > kMaxHeadBytes) {
      s->head_too_large = true;
      s->request.headers.clear();
      return 0;
    }
    if (s->head_too_large) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->request.method = std::move(v);
    } else if (n == ":path") {
      s->request.target = std::move(v);
    } else if (n == ":authority") {
      s->request.headers.push_back({"host", std::move(v)});
    } else if (!n.starts_with(':')) {
      s->request.headers.push_back({std::string(n), std::move(v)});
    }
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int Session::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                           const std::uint8_t* data, std::size_t len, void* user) noexcept {
  try {
    Session& self = of(user);
    auto s = self.find(id);
    if (!s || s->dispatched) return 0;
    if (s->request.body.size() + len > kMaxBodyBytes) {
      // Answered now; the rest of the body is dropped as it comes.
      s->request.body.clear();
      s->request.body_state = BodyState::kTooLarge;
      self.dispatch(id, *s);
      return 0;
    }
    s->request.body.append(reinterpret_cast<const char*>(data), len);
    if (len > 0) s->body_by = Clock::now() + self.options_.body_progress_timeout;
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

int Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) noexcept {
  try {
    Session& self = of(user);
    const auto type = frame->hd.type;
    if (type != NGHTTP2_HEADERS && type != NGHTTP2_DATA) return 0;
    auto s = self.find(frame->hd.stream_id);
    if (!s) return 0;
    if (type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !s->head_done) {
      s->head_done = true;
      ++self.heads_open_;
    }
    if (s->dispatched) return 0;
    if (type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (s->head_too_large) {
        s->dispatched = true;
        const Response refused = rejection(431, "");
        self.submit(frame->hd.stream_id, *s, refused, true);
        return 0;
      }
      if (declared_too_large(s->request)) {
        s->request.body_state = BodyState::kTooLarge;
        self.dispatch(frame->hd.stream_id, *s);
        return 0;
      }
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      self.dispatch(frame->hd.stream_id, *s);
    } else if (type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self.await_body(*s);
    }
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

// An answer that went out whole before its request ended (over a limit) ends the stream: the
// client is told to stop sending rather than the stream held open for a body nobody reads.
int Session::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void*) noexcept {
  const auto type = frame->hd.type;
  if ((type == NGHTTP2_HEADERS || type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
      nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
    (void)nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                    NGHTTP2_NO_ERROR);
  }
  return 0;
}

int Session::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t,
                             void* user) noexcept {
  try {
    Session& self = of(user);
    auto it = self.streams_.find(id);
    if (it == self.streams_.end()) return 0;
    // A reset stream's producer sees its next send fail, and its handler is cancelled.
    self.close_stream(it->second);
    if (it->second->handling) self.closed_handling_.emplace(id, it->second);
    if (it->second->head_done && --self.heads_open_ == 0) {
      self.head_by_ = std::chrono::steady_clock::now() + self.options_.head_timeout;
    }
    self.streams_.erase(it);
    return 0;
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

ssize_t Session::read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) noexcept {
  try {
    Session& self = of(user);
    auto s = self.find(id);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t left = s->pending.size() - s->offset;
    const std::size_t n = std::min(left, length);
    if (n > 0) std::memcpy(buf, s->pending.data() + s->offset, n);
    s->offset += n;
    if (s->offset == s->pending.size()) {
      if (s->ended) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;
      } else {
        s->pending.clear();
        s->offset = 0;
        // The pump may take the next event.
        if (s->drained) (void)s->drained->try_send(boost::system::error_code{});
      }
    }
    return static_cast<ssize_t>(n);
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
}

void Session::close_stream(const std::shared_ptr<Stream>& s) {
  if (s->channel) abandon(*s->channel);
  if (s->drained) s->drained->close();
  // Nobody will read the answer: the handler stops too (the group posts its cancellation, so
  // none runs inside an nghttp2 callback).
  if (s->handling) s->work.cancel();
}

// At the session's end: every stream's producer and handler, those of streams already closed
// included.
void Session::close_all_streams() {
  for (auto& [id, s] : streams_) close_stream(s);
  for (auto& [id, s] : closed_handling_) s->work.cancel();
}

// Completes once no handler runs. A cancelled wait cancels the handlers and goes on waiting for
// them, as a task group's join does.
asio::awaitable<void> Session::handlers_ended() {
  while (handlers_ != 0) {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      failed_ = true;
      close_all_streams();
      tasks_.cancel();
      co_await asio::this_coro::reset_cancellation_state();
      continue;
    }
    handlers_done_.expires_at(Clock::time_point::max());
    (void)co_await handlers_done_.async_wait(kTuple);
  }
}

void Session::await_body(Stream& s) {
  s.body_by = Clock::now() + options_.body_progress_timeout;
  bodies_due_ = std::min(bodies_due_, s.body_by);
}

// A body that got no byte for the body time-out ends its request: the stream is reset and what
// it had read is dropped; the connection serves its other streams on.
void Session::end_stalled_bodies() {
  const auto now = Clock::now();
  bodies_due_ = Clock::time_point::max();
  for (auto& [id, s] : streams_) {
    if (s->dispatched || s->body_by == Clock::time_point::max()) continue;
    if (s->body_by > now) {
      bodies_due_ = std::min(bodies_due_, s->body_by);
      continue;
    }
    // Takes nothing more of it.
    s->dispatched = true;
    s->body_by = Clock::time_point::max();
    s->request = Request();
    (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  }
}

bool Session::open() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Session::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Session::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Session::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Session::on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Session::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Session::on_stream_close);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  const int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return false;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeadBytes)},
  };
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
}

void Session::dispatch(std::int32_t id, Stream& s) {
  s.dispatched = true;
  s.body_by = Clock::time_point::max();
  // Reset streams whose handlers have not ended yet count too: resetting and reopening streams
  // never gets more handlers running than streams may be open.
  if (handlers_ >= kMaxConcurrentStreams) {
    s.request = Request();
    (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
    wake();
    return;
  }
  ++handlers_;
  s.handling = true;
  // Its own group, so that a reset cancels this handler alone.
  s.work.spawn(executor_, std::string(kTarget), answer(id));
}

asio::awaitable<void> Session::answer(std::int32_t id) {
  auto self = shared_from_this();
  auto s = find(id);
  // Counted from the dispatch until the handler has ended, however this task ends.
  struct Running {
    Running(Session& session, std::int32_t id, Stream* stream)
        : session(session), id(id), stream(stream) {}
    ~Running() {
      if (stream != nullptr) stream->handling = false;
      session.closed_handling_.erase(id);
      // Only `handlers_ended`, after the reading, waits for this.
      if (--session.handlers_ == 0 && !session.reading_) session.handlers_done_.cancel();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    Session& session;
    std::int32_t id;
    Stream* stream;
  } running(*this, id, s.get());
  if (!s) co_return;
  Request request = std::move(s->request);
  const bool head = request.method == "HEAD";
  Response response = co_await router_->handle(std::move(request));
  // The client may have reset the stream meanwhile, or the session ended.
  if (find(id) != s || sent_all_) {
    if (response.is_stream()) abandon(*std::get<EventStream>(response.body).channel);
    co_return;
  }
  if (response.is_stream()) {
    s->channel = std::get<EventStream>(response.body).channel;
    if (head) {
      abandon(*s->channel);
      s->channel.reset();
    }
  }
  submit(id, *s, response, !head);
  if (s->channel) {
    s->drained = std::make_unique<Signal>(executor_, 1);
    tasks_.spawn(executor_, std::string(kTarget), pump(id, s));
  }
  wake();
}

void Session::submit(std::int32_t id, Stream& s, const Response& response, bool with_body) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(response.status));
  for (const auto& h : response.headers) fields.emplace_back(h.name, h.value);
  if (!response.is_stream()) {
    s.pending = std::get<std::string>(response.body);
    s.ended = true;
    fields.emplace_back("content-length", std::to_string(s.pending.size()));
  }
  std::vector<nghttp2_nv> nva;
  for (auto& [name, value] : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                   reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  s.answering = true;
  nghttp2_data_provider provider{};
  provider.read_callback = &Session::read_body;
  const bool body = with_body && (response.is_stream() || !s.pending.empty());
  if (!body) s.pending.clear();
  if (nghttp2_submit_response(session_, id, nva.data(), nva.size(), body ? &provider : nullptr) !=
      0) {
    (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  }
  wake();
}

// Feeds one event at a time, each once nghttp2 has taken the one before: a client that does not
// read holds the producer back through the flow-control window and the bounded channel.
asio::awaitable<void> Session::pump(std::int32_t id, std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  EventReader events(*s->channel, executor_, options_.event_keep_alive);
  for (;;) {
    auto event = co_await events.next();
    if (find(id) != s) co_return;
    if (!event) {
      s->ended = true;
    } else {
      s->pending = std::move(*event);
      s->offset = 0;
    }
    (void)nghttp2_session_resume_data(session_, id);
    wake();
    if (s->ended) {
      s->channel->close();
      co_return;
    }
    auto [dec] = co_await s->drained->async_receive(kTuple);
    if (dec) co_return;
  }
}

asio::awaitable<void> Session::write_loop() {
  auto self = shared_from_this();
  std::string batch;
  for (;;) {
    if (bodies_due_ != Clock::time_point::max() && Clock::now() >= bodies_due_) {
      end_stalled_bodies();
    }
    batch.clear();
    while (batch.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        failed_ = true;
        break;
      }
      if (n == 0) break;
      batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!batch.empty()) {
      // Straight on the socket: the head time-out never applies to an answer.
      if (auto ec = co_await io_->write(asio::buffer(batch)); ec) {
        failed_ = true;
        break;
      }
      continue;
    }
    if (failed_ ||
        (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)) {
      break;
    }
    // A large answer's batch is not kept while the connection idles.
    if (batch.capacity() > 4096) std::string().swap(batch);
    // Asleep until woken; while no request head is open, only until the next one is due, and
    // never past the next body byte that is due.
    const bool awaiting_head = reading_ && heads_open_ == 0;
    wake_.expires_at(std::min(awaiting_head ? head_by_ : Clock::time_point::max(), bodies_due_));
    auto [ec] = co_await wake_.async_wait(kTuple);
    if (!ec && reading_ && heads_open_ == 0 && std::chrono::steady_clock::now() >= head_by_) {
      // No request head came complete in time. Never while a request is open or answered.
      failed_ = true;
      break;
    }
  }
  // Nothing more goes out (a GOAWAY after a connection error included): the streams still open
  // end here, so that no event pump waits for a window that will never open and no producer
  // for a pump.
  sent_all_ = true;
  close_all_streams();
  // Ends the reader too.
  io_->close();
}

bool Session::feed(const void* data, std::size_t size) {
  const ssize_t rv =
      nghttp2_session_mem_recv(session_, static_cast<const std::uint8_t*>(data), size);
  wake();
  return rv >= 0;
}

// Reads until the socket has nothing more (a read that would block), at most four chunks.
// Not a coroutine, so the chunk lives on the stack only while it is read.
Session::Drained Session::drain() {
  std::array<char, 16384> chunk;  // filled by the read
  for (int i = 0; i < 4; ++i) {
    beast::error_code ec;
    const std::size_t n = io_->read_now(asio::buffer(chunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return Drained::kEmpty;
    if (ec || !feed(chunk.data(), n)) return Drained::kClosed;
    if (failed_ || nghttp2_session_want_read(session_) == 0) return Drained::kEmpty;
  }
  return Drained::kMore;
}

asio::awaitable<void> Session::run(beast::flat_buffer buffer) {
  if (!open()) co_return;
  auto self = shared_from_this();
  // The connection's strand; every task of the session runs on it.
  executor_ = co_await asio::this_coro::executor;
  tasks_.spawn(executor_, std::string(kTarget), write_loop());
  bool ok = feed(buffer.data().data(), buffer.size());
  // An idle session keeps no read buffer: `drain` reads into one on the thread's stack.
  buffer = beast::flat_buffer();
  while (ok && !failed_ && nghttp2_session_want_read(session_) != 0) {
    const Drained drained = drain();
    if (drained == Drained::kClosed) {
      ok = false;
      break;
    }
    if (drained == Drained::kMore) {
      // Others on this worker go first.
      co_await asio::post(executor_, asio::use_awaitable);
      continue;
    }
    // The writer keeps the head time-out.
    auto ec = co_await io_->wait_readable();
    if (ec) {
      ok = false;
      break;
    }
  }
  reading_ = false;
  // With no more requests the writer finishes what nghttp2 still holds (a GOAWAY included);
  // when the connection is gone, everything the session started ends now.
  if (failed_ || !ok) {
    failed_ = true;
    close_all_streams();
    tasks_.cancel();
  }
  wake();
  // The handlers first: their answers still need the writer.
  co_await handlers_ended();
  try {
    co_await tasks_.join();
  } catch (const boost::system::system_error&) {
    tasks_.cancel();
  }
  for (auto& [id, s] : streams_) close_stream(s);
}

}  // namespace

template <typename Stream>
asio::awaitable<void> serve_http2(Stream stream, beast::flat_buffer buffer,
                                  std::shared_ptr<const Router> router, ConnectionOptions options,
                                  std::chrono::steady_clock::time_point first_head_by) {
  auto session = std::make_shared<Session>(std::make_unique<SessionIoOf<Stream>>(std::move(stream)),
                                           std::move(router), options, first_head_by);
  co_await session->run(std::move(buffer));
}

template asio::awaitable<void> serve_http2(beast::tcp_stream, beast::flat_buffer,
                                           std::shared_ptr<const Router>, ConnectionOptions,
                                           std::chrono::steady_clock::time_point);
template asio::awaitable<void> serve_http2(MemoryStream, beast::flat_buffer,
                                           std::shared_ptr<const Router>, ConnectionOptions,
                                           std::chrono::steady_clock::time_point);

}  // namespace tessaly::interface::server
