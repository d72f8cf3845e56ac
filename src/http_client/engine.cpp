#include "http_client/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "http_client/callback_guard.h"

namespace tessaly::http_client::detail {

namespace {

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

// Idle connections kept for reuse. libcurl would size its cache by the transfers in flight at the
// moment; with handles coming and going that closes connections that concurrent slots would reuse.
constexpr long kIdleConnections = 256;

#ifdef CURL_WRITEFUNC_ERROR
constexpr std::size_t kWriteFailed = CURL_WRITEFUNC_ERROR;
#else
constexpr std::size_t kWriteFailed = 0;
#endif

}  // namespace

[[noreturn]] void second_reader() {
  std::fputs(
      "tessaly: two concurrent readers of one http_client::Response; a response has one reader "
      "at a time\n",
      stderr);
  std::abort();
}

Environment Environment::read() {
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

void Transfer::cancel_wait(std::uint64_t wait) {
  Waiter w;
  {
    std::lock_guard lk(mutex_);
    if (!waiter_ || wait != waits_) return;
    if (!ended_ && !error_) error_ = Error("request cancelled");
    w = std::move(waiter_);
  }
  engine_->post([self = shared_from_this()] { self->engine_->abort(self, std::nullopt); });
  w.post();
}

void Transfer::stop_reading(std::optional<Error> error) {
  {
    std::lock_guard lk(mutex_);
    pieces_.clear();
    buffered_ = 0;
    // Even a transfer that has ended keeps the reader's verdict on it.
    if (!error_) {
      if (error) {
        error_ = std::move(error);
      } else {
        ended_ = true;
      }
    }
  }
  engine_->post([self = shared_from_this()] { self->engine_->abort(self, std::nullopt); });
}

Result<void> Engine::init() {
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return fail("cannot create a libcurl multi handle");
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kIdleConnections);
  // Transfers beyond a cap wait inside libcurl until a connection is free.
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS,
                    std::max(0L, options_.max_host_connections));
  curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS,
                    std::max(0L, options_.max_total_connections));
  return {};
}

Result<void> Engine::prepare(Transfer& t, Request& req) {
  CURL* e = nullptr;
  {
    std::lock_guard lk(spare_mutex_);
    if (!spare_easies_.empty()) {
      e = spare_easies_.back();
      spare_easies_.pop_back();
    }
  }
  if (e == nullptr) e = curl_easy_init();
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
  if (req.receive_buffer) {
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE,
                     static_cast<long>(std::clamp<std::size_t>(
                         *req.receive_buffer, kMinReceiveBuffer, kMaxReceiveBuffer)));
  }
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
  if (multi_ == nullptr) {
    fail_transfer(*t, std::string(kShutDown));
    release_easy(*t);
    return;
  }
  t->deadline_.emplace(*home_);
  t->deadline_->expires_after(total);
  t->deadline_->async_wait([weak = std::weak_ptr<Transfer>(t)](boost::system::error_code ec) {
    if (ec) return;
    if (auto t = weak.lock()) t->engine_->abort(t, std::string(kTimedOut));
  });
  active_.emplace(t->easy_, t);
  t->active_ = true;
  starting_ = true;
  CURLMcode rc = curl_multi_add_handle(multi_, t->easy_);
  starting_ = false;
  if (rc != CURLM_OK) {
    timeout_now_ = false;
    active_.erase(t->easy_);
    t->active_ = false;
    fail_transfer(*t, curl_multi_strerror(rc));
    release_easy(*t);
    return;
  }
  // libcurl asks for its timeout action at once to get the new transfer going; outside its
  // callbacks that can run here, without a round through the queue.
  if (std::exchange(timeout_now_, false)) action(CURL_SOCKET_TIMEOUT, 0);
}

void Engine::abort(const std::shared_ptr<Transfer>& t, std::optional<std::string> why) {
  if (!t->active_) return;
  curl_multi_remove_handle(multi_, t->easy_);
  active_.erase(t->easy_);
  t->active_ = false;
  if (why) fail_transfer(*t, *why);
  release_easy(*t);
  close_if_idle();
}

void Engine::resume(const std::shared_ptr<Transfer>& t) {
  if (!t->active_) return;
  curl_easy_pause(t->easy_, CURLPAUSE_CONT);
  collect_done();
  close_if_idle();
}

void Engine::client_dropped() {
  client_gone_ = true;
  close_if_idle();
}

void Engine::close_if_idle() {
  if (client_gone_ && active_.empty() && multi_ != nullptr) close(kShutDown);
}

void Engine::close(std::string_view why) {
  closed_.store(true, std::memory_order_release);
  if (multi_ == nullptr) return;
  // Ending a transfer may drop the last other handle on this engine.
  auto keep = weak_from_this().lock();
  if (timer_) timer_->cancel();
  auto active = std::move(active_);
  active_.clear();
  for (auto& [easy, t] : active) {
    curl_multi_remove_handle(multi_, easy);
    t->active_ = false;
    fail_transfer(*t, std::string(why));
    release_easy(*t);
  }
  // Closes the cached connections through `on_close`.
  curl_multi_cleanup(std::exchange(multi_, nullptr));
  // Whatever is left was closed by libcurl without telling us (the resolver's descriptors).
  for (auto& [fd, s] : sockets_) {
    s->closed = true;
    s->desc.release();
  }
  sockets_.clear();
  own_.clear();
  timer_.reset();
  free_spares();
}

void Engine::free_spares() {
  std::lock_guard lk(spare_mutex_);
  for (CURL* e : spare_easies_) curl_easy_cleanup(e);
  spare_easies_.clear();
}

void Engine::context_ended() {
  close(kShutDown);
  home_.reset();
}

// A handle that leaves the multi is reset to libcurl's defaults and kept for the next request
// (while the engine is open, up to a few): building one allocates and clears several kilobytes.
void Engine::release_easy(Transfer& t) {
  t.deadline_.reset();
  if (CURL* e = std::exchange(t.easy_, nullptr)) {
    bool kept = false;
    if (multi_ != nullptr) {
      curl_easy_reset(e);
      std::lock_guard lk(spare_mutex_);
      if (spare_easies_.size() < kSpareEasies) {
        spare_easies_.push_back(e);
        kept = true;
      }
    }
    if (!kept) curl_easy_cleanup(e);
  }
  if (t.header_list_ != nullptr) curl_slist_free_all(std::exchange(t.header_list_, nullptr));
}

void Engine::fail_transfer(Transfer& t, std::string detail) {
  Waiter w;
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
  w.post();
}

// Called with `t.mutex_` held.
void Engine::publish_head(Transfer& t, long status) {
  t.status_ = static_cast<int>(status);
  t.headers_ = std::move(t.pending_headers_);
  for (const auto& [name, value] : t.headers_) {
    if (iequals(name, "Content-Type")) {
      t.content_type_ = value;
      break;
    }
  }
  t.head_ready_ = true;
}

void Engine::finish(Transfer& t, CURLcode code) {
  if (code != CURLE_OK) {
    std::string detail;
    if (!t.callback_error_.empty()) {
      detail = t.callback_error_;
    } else if (t.errbuf_[0] != '\0') {
      detail = t.errbuf_;
    } else {
      detail = code == CURLE_OPERATION_TIMEDOUT ? kTimedOut : curl_easy_strerror(code);
    }
    fail_transfer(t, std::move(detail));
    return;
  }
  Waiter w;
  {
    std::lock_guard lk(t.mutex_);
    // A reply may end before the blank line that closes its head ("HTTP/1.1 200 OK\r\n" and a
    // close): libcurl takes that as a whole answer without a body.
    if (!t.head_ready_) {
      long status = 0;
      curl_easy_getinfo(t.easy_, CURLINFO_RESPONSE_CODE, &status);
      publish_head(t, status);
    }
    t.ended_ = true;
    w = t.take_waiter();
  }
  w.post();
}

void Engine::collect_done() {
  if (multi_ == nullptr) return;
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

size_t Engine::on_header(char* data, size_t size, size_t n, void* transfer) {
  auto& t = *static_cast<Transfer*>(transfer);
  // Any count but the line's own length fails the transfer.
  return guarded(std::size_t{0}, &t.callback_error_,
                 [&] { return header_line(t, std::string_view(data, size * n)); });
}

std::size_t Engine::header_line(Transfer& t, std::string_view line) {
  {
    std::lock_guard lk(t.mutex_);
    if (t.head_ready_) return line.size();  // trailers
  }
  if (starts_with_nocase(line, "HTTP/")) {
    t.pending_headers_.clear();
    return line.size();
  }
  if (trim(line).empty()) {
    long status = 0;
    curl_easy_getinfo(t.easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) {
      t.pending_headers_.clear();
      return line.size();
    }
    Waiter w;
    {
      std::lock_guard lk(t.mutex_);
      publish_head(t, status);
      w = t.take_waiter();
    }
    w.post();
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t.pending_headers_.emplace_back(std::string(trim(line.substr(0, colon))),
                                    std::string(trim(line.substr(colon + 1))));
  }
  return line.size();
}

size_t Engine::on_write(char* data, size_t size, size_t n, void* transfer) {
  auto& t = *static_cast<Transfer*>(transfer);
  return guarded(kWriteFailed, &t.callback_error_, [&] { return body_bytes(t, data, size * n); });
}

std::size_t Engine::body_bytes(Transfer& t, char* data, std::size_t len) {
  Waiter w;
  {
    std::lock_guard lk(t.mutex_);
    // The reader has stopped: the rest goes nowhere until the abort lands.
    if (t.ended_ || t.error_) return len;
    if (t.buffered_ >= kHighWater) {
      t.paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t.pieces_.emplace_back(data, len);
    t.buffered_ += len;
    w = t.take_waiter();
  }
  t.engine_->woken(std::move(w));
  return len;
}

}  // namespace tessaly::http_client::detail
