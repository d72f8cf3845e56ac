// The libcurl side of the HTTP client, private to the module: a `Transfer` per request, shared
// by the reader (under its mutex) and its engine (its curl handles), and the `Engine` that drives
// one multi handle with Asio sockets and timers on one serial executor, its home: a runtime
// worker's context itself (one thread runs it, so nothing else is needed), or a strand elsewhere.
// engine.cpp holds the multi handle and the handle pool, engine_options.cpp the options set on
// them, transfer.cpp a transfer's data path, engine_loop.cpp libcurl's sockets and timer.
#pragma once

#include <curl/curl.h>
#include <strings.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/async_lock.h"
#include "common/cancellation.h"
#include "common/error.h"
#include "http_client/http_client.h"

namespace tessaly::http_client::detail {

inline bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

inline bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Body bytes held for a slow reader before the transfer pauses, and the level that resumes it.
inline constexpr std::size_t kHighWater = std::size_t{256} * 1024;
inline constexpr std::size_t kLowWater = std::size_t{64} * 1024;

inline constexpr std::string_view kTimedOut = "operation timed out";
inline constexpr std::string_view kShutDown = "client is shut down";

// A programming error that would otherwise destroy a suspended coroutine: stop loudly.
[[noreturn]] void second_reader();

// A parked reader's completion handler, resumed once: by a post to its executor, or, where the
// waker runs outside any other task's frame, at once when that executor lets it run here.
class Waiter {
 public:
  Waiter() = default;
  template <typename Handler>
  explicit Waiter(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}
  explicit operator bool() const { return impl_ != nullptr; }
  void post() {
    if (auto impl = std::move(impl_)) impl->post();
  }
  void dispatch() {
    if (auto impl = std::move(impl_)) impl->dispatch();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post() = 0;
    virtual void dispatch() = 0;
  };
  template <typename Handler>
  struct Impl : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void post() override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
    }
    void dispatch() override {
      auto ex = asio::get_associated_executor(handler);
      asio::dispatch(ex, std::move(handler));
    }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

class EasyOptions;

// Settings read once when a client is built.
struct Environment {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  std::string ca_file;
  std::string ca_dir;

  static Environment read();
};

// One request in flight. The reader side (head, pieces, end, error) is shared with the
// coroutines under `mutex_`; the curl side is touched only on the engine's home.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<Engine> engine, std::string shown_url, std::size_t body_limit)
      : engine_(std::move(engine)), shown_url_(std::move(shown_url)), body_limit_(body_limit) {}
  ~Transfer() {
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (header_list_ != nullptr) curl_slist_free_all(header_list_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Waits until `ready()` holds; `ready` runs under the mutex. A cancelled wait ends the
  // transfer with an error, so the awaiting coroutine can be abandoned (`a || timer`). The
  // initiation's captures must stay trivially destructible: GCC 12 destroys that temporary of
  // the co_await expression twice.
  template <typename Ready>
  asio::awaitable<void> wait_until(Ready ready) {
    {
      // Already there (a small reply arrives whole): no suspension, no round through the queue.
      std::lock_guard lk(mutex_);
      if (ready()) co_return;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, ready](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          Waiter wake(std::move(handler));
          std::unique_lock lk(mutex_);
          if (ready()) {
            lk.unlock();
            wake.post();
            return;
          }
          if (waiter_) second_reader();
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
    // A cancelled wait ends its coroutine here, as any Asio wait does, rather than hand back
    // as a failed request what only the cancellation caused.
    co_await stop_if_cancelled();
  }

  // Called with `mutex_` held; the waiter runs after the caller unlocks.
  Waiter take_waiter() { return std::move(waiter_); }

  // Ends wait number `wait` if it is still pending.
  void cancel_wait(std::uint64_t wait);
  // The reader gives up on the rest of the body: with `error` every later read fails with it,
  // without it the body simply ends here. The transfer stops.
  void stop_reading(std::optional<Error> error);

  std::shared_ptr<Engine> engine_;
  std::string shown_url_;
  const std::size_t body_limit_;
  // Set while a reader is inside one of the response's reads.
  std::atomic<bool> reading_{false};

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
  Waiter waiter_;
  std::uint64_t waits_ = 0;

  // Engine's home only.
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  std::string body_;
  std::string url_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::optional<asio::steady_timer> deadline_;
  Headers pending_headers_;
  bool active_ = false;
  // What a callback threw, for the transfer's error.
  std::string callback_error_;

  bool finished() {
    std::lock_guard lk(mutex_);
    return ended_ || error_.has_value();
  }
};

// Marks a response's reader for the length of one read; a second one at the same time aborts.
class ReaderScope {
 public:
  explicit ReaderScope(Transfer* t) : t_(t) {
    if (t_ != nullptr && t_->reading_.exchange(true)) second_reader();
  }
  ~ReaderScope() {
    if (t_ != nullptr) t_->reading_.store(false);
  }
  ReaderScope(const ReaderScope&) = delete;
  ReaderScope& operator=(const ReaderScope&) = delete;

 private:
  Transfer* t_;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // `serial`: only one thread ever runs `executor`, so it needs no strand.
  Engine(const asio::any_io_executor& executor, bool serial, ClientOptions options)
      : home_(home_for(executor, serial)),
        timer_(std::in_place, *home_),
        options_(options),
        env_(Environment::read()) {}

  ~Engine() {
    // Normally `close` ran on the home already; this covers a client whose io_context never
    // ran its last posted step.
    try {
      if (multi_ != nullptr) close(kShutDown);
      free_spares();
    } catch (...) {  // NOLINT(bugprone-empty-catch)
      // Closing allocates the transfers' error texts; without memory, what is left stays.
    }
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Builds the multi handle and sets its caps; fails naming an option that did not take.
  Result<void> init();

  const ClientOptions& options() const { return options_; }
  std::size_t connections_opened() const { return connections_.load(); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Runs `f` on the home; false (and `f` dropped) once the engine is closed.
  template <typename F>
  bool post(F&& f) {
    if (closed()) return false;
    asio::post(*home_, std::forward<F>(f));
    return true;
  }

  // Runs `f` at once when called on the home, else as `post`.
  template <typename F>
  bool dispatch(F&& f) {
    if (closed()) return false;
    asio::dispatch(*home_, std::forward<F>(f));
    return true;
  }

  // Builds the easy handle; runs on any thread, touches no shared state but the handle pool.
  // Fails naming the first option that did not take.
  Result<void> prepare(Transfer& t, Request& req);
  // Home only.
  void start(const std::shared_ptr<Transfer>& t, std::chrono::milliseconds total);
  void abort(const std::shared_ptr<Transfer>& t, std::optional<std::string> why);
  void resume(const std::shared_ptr<Transfer>& t);
  // The last client handle is gone: close as soon as no transfer is left.
  void client_dropped();
  // Ends every transfer with `why`, frees the multi handle and forgets every socket and timer.
  void close(std::string_view why);
  // The io_context is being destroyed: nothing runs any more, so close at once and let go of
  // the home executor too, which must not outlive its context.
  void context_ended();

 private:
  // `executor` itself when one thread runs it, else a strand of it.
  static asio::any_io_executor home_for(const asio::any_io_executor& executor, bool serial) {
    if (serial) return executor;
    return asio::make_strand(executor);
  }

  struct Socket {
    explicit Socket(const asio::any_io_executor& home) : desc(home) {}
    asio::posix::stream_descriptor desc;
    int want = 0;
    bool reading = false;
    bool writing = false;
    // Has waited to write: Asio now watches it for writing too.
    bool wrote = false;
    bool closed = false;
  };

  // The functions libcurl calls: each runs its body through `guarded`.
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketp);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);
  static curl_socket_t on_open(void* self, curlsocktype purpose, curl_sockaddr* addr);
  static int on_close(void* self, curl_socket_t fd);
  static size_t on_header(char* data, size_t size, size_t n, void* transfer);
  static size_t on_write(char* data, size_t size, size_t n, void* transfer);

  int socket_changed(curl_socket_t fd, int what);
  // A reader to wake now that its transfer has news: inside a socket or timer action it is
  // resumed right after libcurl returns (on this thread when its executor allows), else posted.
  void woken(Waiter w);
  int timer_changed(long timeout_ms);
  int socket_closed(curl_socket_t fd);
  static std::size_t header_line(Transfer& t, std::string_view line);
  static std::size_t body_bytes(Transfer& t, char* data, std::size_t len);

  void arm(const std::shared_ptr<Socket>& s, curl_socket_t fd);
  void arm_timer(std::chrono::steady_clock::time_point at);
  // `resume_here`: called from a socket or timer handler of its own, so readers woken by this
  // action may run at once in its frame.
  void action(curl_socket_t fd, int events, bool resume_here = false);
  void collect_done();
  void close_if_idle();
  void forget_socket(curl_socket_t fd);
  static void publish_head(Transfer& t, long status);
  static void finish(Transfer& t, CURLcode code);
  static void fail_transfer(Transfer& t, std::string detail);
  void release_easy(Transfer& t);
  CURL* take_easy();
  void free_spares();

  // The phases of `prepare`.
  void set_callbacks(EasyOptions& o, Transfer& t);
  static void set_target(EasyOptions& o, const Transfer& t);
  void set_connection(EasyOptions& o, const Transfer& t, const Request& req) const;
  static void set_method(EasyOptions& o, const Transfer& t, const Request& req);
  static void set_headers(EasyOptions& o, Transfer& t, const Request& req);

  std::optional<asio::any_io_executor> home_;
  std::optional<asio::steady_timer> timer_;
  // When libcurl wants its timeout action, if at all; the armed timer may be due earlier.
  std::optional<std::chrono::steady_clock::time_point> timer_due_;
  bool timer_armed_ = false;
  // Counts libcurl's timer changes and the timer's armings: a stale expiry or post does nothing.
  std::uint64_t timer_turn_ = 0;
  std::uint64_t timer_arming_ = 0;
  // Easy handles of finished transfers, reset, for `prepare` on any thread.
  static constexpr std::size_t kSpareEasies = 8;
  std::mutex spare_mutex_;
  std::vector<CURL*> spare_easies_;
  // Inside `start`'s call into libcurl, and whether that call asked for the timeout action now.
  bool starting_ = false;
  bool timeout_now_ = false;
  // Inside an action whose readers wait for libcurl to return, and those readers.
  bool deferring_ = false;
  std::vector<Waiter> woken_;
  ClientOptions options_;
  Environment env_;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  // Descriptors opened through `on_open`: libcurl always closes these through `on_close`.
  std::unordered_set<curl_socket_t> own_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::atomic<std::size_t> connections_{0};
  std::atomic<bool> closed_{false};
  bool client_gone_ = false;

  friend class StartStep;
};

// The engines of one io_context. Its `shutdown` runs when that context is destroyed, before any
// of Asio's own services drop their pending handlers, so every engine still open can end its
// transfers and free its handles while the sockets and timers they use are still valid.
class EngineRegistry : public asio::execution_context::service {
 public:
  using key_type = EngineRegistry;
  explicit EngineRegistry(asio::execution_context& context)
      : asio::execution_context::service(context) {}

  void add(const std::shared_ptr<Engine>& engine) {
    std::lock_guard lk(mutex_);
    std::erase_if(engines_, [](const std::weak_ptr<Engine>& e) { return e.expired(); });
    engines_.push_back(engine);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Engine>> engines;
    {
      std::lock_guard lk(mutex_);
      engines.swap(engines_);
    }
    for (const auto& weak : engines) {
      if (auto engine = weak.lock()) engine->context_ended();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<Engine>> engines_;
};

// Starts a transfer on its engine's home. Dropped unrun (the client closed, or its io_context went
// away), it still ends the transfer, so the coroutine waiting for the head is not left behind.
class StartStep {
 public:
  StartStep(std::shared_ptr<Transfer> t, std::chrono::milliseconds total)
      : t_(std::move(t)), total_(total) {}
  StartStep(StartStep&&) noexcept = default;
  StartStep& operator=(StartStep&&) noexcept = default;
  StartStep(const StartStep&) = delete;
  StartStep& operator=(const StartStep&) = delete;
  ~StartStep() {
    if (t_) Engine::fail_transfer(*t_, std::string(kShutDown));
  }

  void operator()() {
    auto t = std::move(t_);
    t->engine_->start(t, total_);
  }

 private:
  std::shared_ptr<Transfer> t_;
  std::chrono::milliseconds total_;
};

// Closes the engine on its home, then resumes whoever asked; dropped unrun (already closed, or
// the io_context went away), it resumes them all the same.
class ShutdownStep {
 public:
  ShutdownStep(std::shared_ptr<Engine> engine, tessaly::detail::UniqueTask done)
      : engine_(std::move(engine)), done_(std::move(done)) {}
  ShutdownStep(ShutdownStep&&) noexcept = default;
  ShutdownStep& operator=(ShutdownStep&&) noexcept = default;
  ShutdownStep(const ShutdownStep&) = delete;
  ShutdownStep& operator=(const ShutdownStep&) = delete;
  ~ShutdownStep() { done_(); }

  void operator()() {
    engine_->close(kShutDown);
    done_();
  }

 private:
  std::shared_ptr<Engine> engine_;
  tessaly::detail::UniqueTask done_;
};

}  // namespace tessaly::http_client::detail
