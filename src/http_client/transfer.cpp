// A transfer's data path: what libcurl hands it (head lines, body bytes, the end or an error)
// on the engine's home, and what its reader gives up, each waking the reader in turn.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "http_client/callback_guard.h"
#include "http_client/engine.h"

namespace tessaly::http_client::detail {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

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
