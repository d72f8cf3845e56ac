#include "http_client/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "common/async_lock.h"

namespace tessaly::http_client {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

std::string env(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Body bytes held for a slow reader before the transfer pauses, and the level that resumes it.
constexpr std::size_t kHighWater = std::size_t{256} * 1024;
constexpr std::size_t kLowWater = std::size_t{64} * 1024;

constexpr std::string_view kTimedOut = "operation timed out";

}  // namespace

namespace detail {

// Settings read once when a client is built.
struct Environment {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  std::string ca_file;
  std::string ca_dir;

  static Environment read() {
    Environment e;
    std::string all = env("all_proxy", "ALL_PROXY");
    e.http_proxy = env("http_proxy", "HTTP_PROXY");
    if (e.http_proxy.empty()) e.http_proxy = all;
    e.https_proxy = env("https_proxy", "HTTPS_PROXY");
    if (e.https_proxy.empty()) e.https_proxy = all;
    e.no_proxy = env("no_proxy", "NO_PROXY");
    e.ca_file = env("SSL_CERT_FILE", "SSL_CERT_FILE");
    e.ca_dir = env("SSL_CERT_DIR", "SSL_CERT_DIR");
    return e;
  }
};

// One request in flight. The reader side (head, pieces, end, error) is shared with the
// coroutines under `mutex_`; the curl side is touched only on the engine's strand.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<Engine> engine, std::string shown_url)
      : engine_(std::move(engine)), shown_url_(std::move(shown_url)) {}
  ~Transfer() {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (header_list_ != nullptr) curl_slist_free_all(header_list_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Waits until `ready()` holds; `ready` runs under the mutex. A cancelled wait ends the
  // transfer with an error, so the awaiting coroutine can be abandoned (`a || timer`).
  template <typename Ready>
  asio::awaitable<void> wait_until(Ready ready) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, ready](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto wake = tessaly::detail::resume_later(std::move(handler));
          std::unique_lock lk(mutex_);
          if (ready()) {
            lk.unlock();
            wake();
            return;
          }
          waiter_ = std::move(wake);
          const std::uint64_t wait = ++waits_;
          if (slot.is_connected()) {
            // Left in place after the wait ends (clearing it here could race with an emit on
            // the coroutine's thread); a stale call finds another wait number and does nothing.
            slot.assign([weak = weak_from_this(), wait](asio::cancellation_type) {
              if (auto self = weak.lock()) self->cancel_wait(wait);
            });
          }
        },
        asio::use_awaitable);
  }

  // Called with `mutex_` held; the waiter runs after the caller unlocks.
  tessaly::detail::UniqueTask take_waiter() { return std::move(waiter_); }

  // Ends wait number `wait` if it is still pending.
  void cancel_wait(std::uint64_t wait);
  static void wake(tessaly::detail::UniqueTask w) { w(); }

  std::shared_ptr<Engine> engine_;
  std::string shown_url_;

  std::mutex mutex_;
  bool head_ready_ = false;
  int status_ = 0;
  std::string content_type_;
  Headers headers_;
  std::deque<std::string> pieces_;
  std::size_t buffered_ = 0;
  bool paused_ = false;
  bool ended_ = false;
  std::optional<Error> error_;
  tessaly::detail::UniqueTask waiter_;
  std::uint64_t waits_ = 0;

  // Strand only.
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  std::string body_;
  std::string url_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::optional<asio::steady_timer> deadline_;
  Headers pending_headers_;
  bool active_ = false;

  bool finished() {
    std::lock_guard lk(mutex_);
    return ended_ || error_.has_value();
  }
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(const asio::any_io_executor& executor, ClientOptions options)
      : strand_(asio::make_strand(executor)),
        timer_(strand_),
        options_(options),
        env_(Environment::read()) {}

  ~Engine() {
    for (auto& [easy, t] : active_) {
      curl_multi_remove_handle(multi_, easy);
      release_easy(*t);
    }
    active_.clear();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    for (auto& [fd, s] : sockets_) {
      s->closed = true;
      s->desc.release();
    }
  }

  Result<void> init() {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return fail("cannot create a libcurl multi handle");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    // libcurl sizes its idle-connection cache by the transfers in flight at the moment; with
    // handles coming and going that closes connections that concurrent slots would reuse.
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 256L);
    return {};
  }

  asio::strand<asio::any_io_executor>& strand() { return strand_; }
  const ClientOptions& options() const { return options_; }
  std::size_t connections_opened() const { return connections_.load(); }

  // Builds the easy handle; runs on any thread, touches no shared state.
  Result<void> prepare(Transfer& t, Request& req);
  // Strand only.
  void start(const std::shared_ptr<Transfer>& t, std::chrono::milliseconds total);
  void abort(const std::shared_ptr<Transfer>& t, std::optional<std::string> why);
  void resume(const std::shared_ptr<Transfer>& t);

 private:
  struct Socket {
    explicit Socket(asio::strand<asio::any_io_executor>& s) : desc(s) {}
    asio::posix::stream_descriptor desc;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool closed = false;
  };

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  static curl_socket_t on_open(void* self, curlsocktype purpose, curl_sockaddr* addr);
  static int on_close(void* self, curl_socket_t fd);
  static size_t on_header(char* data, size_t size, size_t n, void* transfer);
  static size_t on_write(char* data, size_t size, size_t n, void* transfer);

  void arm(const std::shared_ptr<Socket>& s, curl_socket_t fd);
  void action(curl_socket_t fd, int events);
  void collect_done();
  static void finish(Transfer& t, CURLcode code);
  static void fail_transfer(Transfer& t, std::string detail);
  static void release_easy(Transfer& t);

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  ClientOptions options_;
  Environment env_;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::atomic<std::size_t> connections_{0};
};

void Transfer::cancel_wait(std::uint64_t wait) {
  tessaly::detail::UniqueTask w;
  {
    std::lock_guard lk(mutex_);
    if (!waiter_ || wait != waits_) return;
    if (!ended_ && !error_) error_ = Error("request cancelled");
    w = std::move(waiter_);
  }
  auto self = shared_from_this();
  asio::post(engine_->strand(), [self] { self->engine_->abort(self, std::nullopt); });
  w();
}

Result<void> Engine::prepare(Transfer& t, Request& req) {
  CURL* e = curl_easy_init();
  if (e == nullptr) return fail("cannot create a libcurl easy handle");
  t.easy_ = e;
  t.url_ = std::move(req.url);
  t.body_ = std::move(req.body);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf_);
  curl_easy_setopt(e, CURLOPT_URL, t.url_.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::on_open);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Engine::on_close);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (auto connect = req.connect_timeout ? req.connect_timeout : options_.connect_timeout) {
    // libcurl reads 0 as "the default"; ours is an immediate time-out.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     std::max<long>(1, static_cast<long>(connect->count())));
  }
  // Proxies are ours alone: an explicit value (possibly empty) keeps libcurl from reading the
  // environment again on every transfer.
  bool https = starts_with_nocase(t.url_, "https://");
  const std::string& proxy = https ? env_.https_proxy : env_.http_proxy;
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, env_.no_proxy.c_str());
  if (!env_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, env_.ca_file.c_str());
  if (!env_.ca_dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, env_.ca_dir.c_str());

  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body_.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body_.size()));
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!t.body_.empty() && req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body_.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body_.size()));
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
  }

  auto add = [&t](const std::string& line) {
    t.header_list_ = curl_slist_append(t.header_list_, line.c_str());
  };
  bool has_content_type = false;
  for (const auto& [name, value] : req.headers) {
    if (iequals(name, "Content-Type")) has_content_type = true;
    // "Name:" alone would delete the header; "Name;" sends it empty.
    std::string line = name;
    if (value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += value;
    }
    add(line);
  }
  add("Expect:");
  if (!has_content_type) add("Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list_);
  return {};
}

void Engine::start(const std::shared_ptr<Transfer>& t, std::chrono::milliseconds total) {
  t->deadline_.emplace(strand_);
  t->deadline_->expires_after(total);
  t->deadline_->async_wait([weak = std::weak_ptr<Transfer>(t)](boost::system::error_code ec) {
    if (ec) return;
    if (auto t = weak.lock()) t->engine_->abort(t, std::string(kTimedOut));
  });
  active_.emplace(t->easy_, t);
  t->active_ = true;
  CURLMcode rc = curl_multi_add_handle(multi_, t->easy_);
  if (rc != CURLM_OK) {
    active_.erase(t->easy_);
    t->active_ = false;
    fail_transfer(*t, curl_multi_strerror(rc));
    release_easy(*t);
  }
}

void Engine::abort(const std::shared_ptr<Transfer>& t, std::optional<std::string> why) {
  if (!t->active_) return;
  curl_multi_remove_handle(multi_, t->easy_);
  active_.erase(t->easy_);
  t->active_ = false;
  if (why) fail_transfer(*t, *why);
  release_easy(*t);
}

void Engine::resume(const std::shared_ptr<Transfer>& t) {
  if (!t->active_) return;
  curl_easy_pause(t->easy_, CURLPAUSE_CONT);
  collect_done();
}

void Engine::release_easy(Transfer& t) {
  if (t.deadline_) t.deadline_->cancel();
  if (t.easy_ != nullptr) curl_easy_cleanup(std::exchange(t.easy_, nullptr));
  if (t.header_list_ != nullptr) curl_slist_free_all(std::exchange(t.header_list_, nullptr));
}

void Engine::fail_transfer(Transfer& t, std::string detail) {
  tessaly::detail::UniqueTask w;
  {
    std::lock_guard lk(t.mutex_);
    if (t.ended_ || t.error_) return;
    if (t.head_ready_) {
      t.error_ = Error(fmt::format("error reading a body from connection: {}", detail));
    } else {
      t.error_ = Error(fmt::format("error sending request for url ({}): {}", t.shown_url_, detail));
    }
    w = t.take_waiter();
  }
  Transfer::wake(std::move(w));
}

void Engine::finish(Transfer& t, CURLcode code) {
  if (code != CURLE_OK) {
    std::string detail = t.errbuf_[0] != '\0' ? std::string(t.errbuf_) : curl_easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT && t.errbuf_[0] == '\0') detail = kTimedOut;
    fail_transfer(t, std::move(detail));
    return;
  }
  tessaly::detail::UniqueTask w;
  {
    std::lock_guard lk(t.mutex_);
    if (!t.head_ready_) {
      long status = 0;
      curl_easy_getinfo(t.easy_, CURLINFO_RESPONSE_CODE, &status);
      t.status_ = static_cast<int>(status);
      t.headers_ = std::move(t.pending_headers_);
      t.head_ready_ = true;
    }
    t.ended_ = true;
    w = t.take_waiter();
  }
  Transfer::wake(std::move(w));
}

void Engine::collect_done() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active_.find(msg->easy_handle);
    if (it == active_.end()) continue;
    auto t = it->second;
    CURLcode code = msg->data.result;
    finish(*t, code);
    curl_multi_remove_handle(multi_, t->easy_);
    active_.erase(it);
    t->active_ = false;
    release_easy(*t);
  }
}

void Engine::action(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  collect_done();
}

int Engine::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* engine = static_cast<Engine*>(self);
  auto it = engine->sockets_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    // Forget the descriptor now: libcurl closes some of its own (the resolver's) without the
    // close callback, and a stale registration would shadow the next socket with that number.
    if (it != engine->sockets_.end()) {
      it->second->closed = true;
      it->second->desc.release();
      engine->sockets_.erase(it);
    }
    return 0;
  }
  std::shared_ptr<Socket> s;
  if (it == engine->sockets_.end()) {
    s = std::make_shared<Socket>(engine->strand_);
    boost::system::error_code ec;
    s->desc.assign(fd, ec);
    if (ec) return -1;
    engine->sockets_.emplace(fd, s);
  } else {
    s = it->second;
  }
  s->want = what;
  engine->arm(s, fd);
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
                           self->action(fd, CURL_CSELECT_IN);
                         if (!s->closed) self->arm(s, fd);
                       });
  }
  if ((s->want & CURL_POLL_OUT) != 0 && !s->writing) {
    s->writing = true;
    s->desc.async_wait(asio::posix::descriptor_base::wait_write,
                       [weak, s, fd](boost::system::error_code ec) {
                         s->writing = false;
                         auto self = weak.lock();
                         if (!self || s->closed) return;
                         // A cancelled wait may have hidden a re-registration: arm again.
                         if (!ec && (s->want & CURL_POLL_OUT) != 0)
                           self->action(fd, CURL_CSELECT_OUT);
                         if (!s->closed) self->arm(s, fd);
                       });
  }
}

int Engine::on_timer(CURLM*, long timeout_ms, void* self) {
  auto* engine = static_cast<Engine*>(self);
  if (timeout_ms < 0) {
    engine->timer_.cancel();
    return 0;
  }
  engine->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  engine->timer_.async_wait([weak = engine->weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto e = weak.lock()) e->action(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

curl_socket_t Engine::on_open(void* self, curlsocktype, curl_sockaddr* addr) {
  auto* engine = static_cast<Engine*>(self);
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  engine->connections_.fetch_add(1);
  return fd;
}

int Engine::on_close(void* self, curl_socket_t fd) {
  auto* engine = static_cast<Engine*>(self);
  auto it = engine->sockets_.find(fd);
  if (it != engine->sockets_.end()) {
    // Asio must forget the descriptor before its number can be reused.
    it->second->closed = true;
    it->second->desc.release();
    engine->sockets_.erase(it);
  }
  return ::close(fd);
}

size_t Engine::on_header(char* data, size_t size, size_t n, void* transfer) {
  auto& t = *static_cast<Transfer*>(transfer);
  std::string_view line(data, size * n);
  {
    std::lock_guard lk(t.mutex_);
    if (t.head_ready_) return size * n;  // trailers
  }
  if (starts_with_nocase(line, "HTTP/")) {
    t.pending_headers_.clear();
    return size * n;
  }
  if (trim(line).empty()) {
    long status = 0;
    curl_easy_getinfo(t.easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) {
      t.pending_headers_.clear();
      return size * n;
    }
    tessaly::detail::UniqueTask w;
    {
      std::lock_guard lk(t.mutex_);
      t.status_ = static_cast<int>(status);
      t.headers_ = std::move(t.pending_headers_);
      for (const auto& [name, value] : t.headers_) {
        if (iequals(name, "Content-Type")) {
          t.content_type_ = value;
          break;
        }
      }
      t.head_ready_ = true;
      w = t.take_waiter();
    }
    Transfer::wake(std::move(w));
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t.pending_headers_.emplace_back(std::string(trim(line.substr(0, colon))),
                                    std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

size_t Engine::on_write(char* data, size_t size, size_t n, void* transfer) {
  auto& t = *static_cast<Transfer*>(transfer);
  std::size_t len = size * n;
  tessaly::detail::UniqueTask w;
  {
    std::lock_guard lk(t.mutex_);
    if (t.buffered_ >= kHighWater) {
      t.paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t.pieces_.emplace_back(data, len);
    t.buffered_ += len;
    w = t.take_waiter();
  }
  Transfer::wake(std::move(w));
  return len;
}

}  // namespace detail

// ---- Request -------------------------------------------------------------------------------

Request Request::get(std::string url) {
  Request r;
  r.method = "GET";
  r.url = std::move(url);
  return r;
}

Request Request::post(std::string url) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  return r;
}

Request& Request::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Request& Request::json_body(std::string json) {
  body = std::move(json);
  if (!find_header("Content-Type")) header("Content-Type", "application/json");
  return *this;
}

std::optional<std::string_view> Request::find_header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// ---- Response ------------------------------------------------------------------------------

Response::Response(std::shared_ptr<detail::Transfer> transfer, int status, std::string content_type,
                   Headers headers)
    : transfer_(std::move(transfer)),
      status_(status),
      content_type_(std::move(content_type)),
      headers_(std::move(headers)) {}

Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& o) noexcept {
  if (this != &o) {
    Response dropped(std::move(*this));
    transfer_ = std::move(o.transfer_);
    status_ = o.status_;
    content_type_ = std::move(o.content_type_);
    headers_ = std::move(o.headers_);
  }
  return *this;
}

Response::~Response() {
  if (!transfer_ || transfer_->finished()) return;
  auto t = std::move(transfer_);
  auto engine = t->engine_;
  asio::post(engine->strand(), [t, engine] { engine->abort(t, std::nullopt); });
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

asio::awaitable<Result<std::optional<std::string>>> Response::next_piece() {
  if (!transfer_) co_return std::optional<std::string>();
  auto& t = *transfer_;
  co_await t.wait_until([&t] { return !t.pieces_.empty() || t.ended_ || t.error_; });
  bool resume = false;
  std::optional<std::string> piece;
  {
    std::lock_guard lk(t.mutex_);
    if (!t.pieces_.empty()) {
      piece = std::move(t.pieces_.front());
      t.pieces_.pop_front();
      t.buffered_ -= piece->size();
      if (t.paused_ && t.buffered_ <= kLowWater) {
        t.paused_ = false;
        resume = true;
      }
    } else if (t.error_) {
      co_return tl::unexpected(*t.error_);
    }
  }
  if (resume) {
    auto self = transfer_;
    asio::post(t.engine_->strand(), [self] { self->engine_->resume(self); });
  }
  co_return piece;
}

asio::awaitable<Result<std::string>> Response::bytes() {
  std::string out;
  for (;;) {
    auto piece = co_await next_piece();
    if (!piece) co_return tl::unexpected(std::move(piece).error());
    if (!*piece) break;
    if (out.empty()) {
      out = std::move(**piece);
    } else {
      out += **piece;
    }
  }
  co_return out;
}

asio::awaitable<Result<std::string>> Response::text() {
  auto body = co_await bytes();
  if (!body) co_return tl::unexpected(std::move(body).error());
  co_return decode_text(*body, content_type_);
}

// ---- Client --------------------------------------------------------------------------------

Client::Client(std::shared_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}
Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::create(const asio::any_io_executor& executor,
                                               ClientOptions options) {
  static std::once_flag global_init;
  static CURLcode global_rc = CURLE_OK;
  std::call_once(global_init, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_rc != CURLE_OK) return fail(curl_easy_strerror(global_rc));
  auto engine = std::make_shared<detail::Engine>(executor, options);
  if (auto ok = engine->init(); !ok) return fail(std::move(ok).error());
  return std::shared_ptr<Client>(new Client(std::move(engine)));
}

std::size_t Client::connections_opened() const { return engine_->connections_opened(); }

asio::awaitable<Result<Response>> Client::send(Request request) {
  std::string shown = redact_url(request.url);
  auto early = [&shown](std::string_view why) {
    return tl::unexpected(Error(fmt::format("error sending request for url ({}): {}", shown, why)));
  };
  // No scheme guessing: libcurl would read "host/path" as http.
  if (request.url.find("://") == std::string::npos) {
    co_return tl::unexpected(
        Error(fmt::format("builder error for url ({}): relative URL without a base", shown)));
  }
  if (!starts_with_nocase(request.url, "http://") && !starts_with_nocase(request.url, "https://")) {
    co_return tl::unexpected(
        Error(fmt::format("builder error for url ({}): URL scheme is not allowed", shown)));
  }
  {
    CURLU* u = curl_url();
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, request.url.c_str(), 0);
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) {
      co_return tl::unexpected(
          Error(fmt::format("builder error for url ({}): {}", shown, curl_url_strerror(uc))));
    }
  }
  auto total = request.timeout ? request.timeout : engine_->options().timeout;
  if (total && total->count() <= 0) co_return early(kTimedOut);
  // "No limit" still needs a timer; a century will do.
  auto limit = total.value_or(std::chrono::hours(24 * 365 * 100));

  auto t = std::make_shared<detail::Transfer>(engine_, shown);
  if (auto ok = engine_->prepare(*t, request); !ok) {
    co_return early(ok.error().message());
  }
  asio::post(engine_->strand(), [t, limit] { t->engine_->start(t, limit); });
  co_await t->wait_until([&t] { return t->head_ready_ || t->error_.has_value(); });
  std::lock_guard lk(t->mutex_);
  if (!t->head_ready_) co_return tl::unexpected(*t->error_);
  co_return Response(t, t->status_, t->content_type_, t->headers_);
}

}  // namespace tessaly::http_client
