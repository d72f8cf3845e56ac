/*
 * Implements the public request, response and client calls on top of the per-context engines.
 * `Client::create` builds an engine for each home context with its share of the connection caps;
 * `send` checks the URL and headers, picks the engine of the calling coroutine's context (or the
 * next in turn), prepares a transfer, starts it and waits until its head or an error arrives. A
 * `Response` then reads the body from the transfer's queue of pieces, posting a resume once a
 * paused transfer's buffered bytes fall to the low-water mark, and its destructor posts an abort
 * for a transfer not yet finished.
 */
#include "http_client/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdint>
#include <mutex>

#include "common/async_lock.h"
#include "common/runtime.h"
#include "common/utf8.h"
#include "http_client/engine.h"

namespace tessaly::http_client {

using detail::iequals;
using detail::kShutDown;
using detail::kTimedOut;
using detail::starts_with_nocase;

namespace {

// Why a header cannot go out as given; empty when it can. A line break would end the header
// early and let the rest pose as headers or a body of its own.
std::string header_problem(std::string_view name, std::string_view value) {
  if (name.empty()) return "empty header name";
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes up to 0x20 cover every control character and the space; a colon would end the name
    // early and turn its rest into the value.
    if (u <= 0x20 || u == 0x7f || c == ':') {
      return fmt::format("invalid header name {}", utf8::debug_quoted(name));
    }
  }
  // The view is built with length 3 so that it holds the NUL; a plain literal would stop before
  // it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return fmt::format("value of header `{}` contains CR, LF or NUL", name);
  }
  return {};
}

// Engine `i` of `n` gets its share of each cap (0 stays "no cap"); false when a share is nothing.
bool share_caps(const ClientOptions& client, std::size_t i, std::size_t n, ClientOptions& share) {
  // Shares are differences of rounded-down partial sums, so together they always add up to the
  // cap. Cap 10 over 3 engines: 3, 3 (20/3 − 10/3 = 6 − 3), 4. Cap 2 over 3: the first share is 0,
  // so that engine is not built.
  auto part = [i, n](long cap, long& out) {
    if (cap <= 0) {
      out = 0;
      return true;
    }
    const auto whole = static_cast<std::size_t>(cap);
    out = static_cast<long>(whole * (i + 1) / n - whole * i / n);
    return out > 0;
  };
  return part(client.max_host_connections, share.max_host_connections) &&
         part(client.max_total_connections, share.max_total_connections);
}

}  // namespace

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
  // An existing Content-Type of any case is kept as it is.
  if (!find_header("Content-Type")) header("Content-Type", "application/json");
  return *this;
}

// The first match wins; later duplicates are never seen.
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
    // The old state moves into `dropped`, whose destructor (posting an abort for an unfinished
    // transfer) runs at the end of this block, after the new state is in place.
    Response dropped(std::move(*this));
    transfer_ = std::move(o.transfer_);
    status_ = o.status_;
    content_type_ = std::move(o.content_type_);
    headers_ = std::move(o.headers_);
  }
  return *this;
}

Response::~Response() {
  try {
    if (!transfer_ || transfer_->finished()) return;
    auto& engine = *transfer_->engine_;
    // The transfer moves into the task, which keeps it alive until the abort runs on the engine's
    // context.
    engine.post([t = std::move(transfer_)] { t->engine_->abort(t, std::nullopt); });
  } catch (...) {  // NOLINT(bugprone-empty-catch)
    // No room to post the abort: the transfer goes on until its time-out or its engine's close.
  }
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

asio::awaitable<Result<std::optional<std::string>>> Response::next_piece() {
  // The scope spans the whole read, so the one-reader check happens once per public call.
  detail::ReaderScope reader(transfer_.get());
  co_return co_await read_piece();
}

asio::awaitable<Result<std::optional<std::string>>> Response::read_piece() {
  if (!transfer_) co_return std::optional<std::string>();
  auto& t = *transfer_;
  co_await t.wait_until([&t] { return !t.pieces_.empty() || t.ended_ || t.error_; });
  bool resume = false;
  std::optional<std::string> piece;
  {
    std::lock_guard lk(t.mutex_);
    // Queued pieces are handed out before the error, so bytes already received still reach the
    // reader. When neither is present the body has ended and an empty optional is returned.
    if (!t.pieces_.empty()) {
      piece = std::move(t.pieces_.front());
      t.pieces_.pop_front();
      t.buffered_ -= piece->size();
      // The flag is cleared under the lock, so only one reader posts a resume for each pause.
      if (t.paused_ && t.buffered_ <= detail::kLowWater) {
        t.paused_ = false;
        resume = true;
      }
    } else if (t.error_) {
      co_return tl::unexpected(*t.error_);
    }
  }
  // Posted after the lock is released; the resume runs on the engine's context.
  if (resume) t.engine_->post([self = transfer_] { self->engine_->resume(self); });
  co_return piece;
}

asio::awaitable<Result<std::string>> Response::read_whole(std::size_t error_extra) {
  std::string out;
  if (!transfer_) co_return out;
  const bool success = is_success();
  // An error answer is read only for its text: keep the start, drop the rest.
  const std::size_t keep = success ? transfer_->body_limit_ : kErrorBodyLimit + error_extra;
  auto too_long = [&] {
    auto e =
        Error(fmt::format("error reading a body from connection: response body exceeds the "
                          "limit of {} bytes",
                          transfer_->body_limit_));
    transfer_->stop_reading(e);
    return tl::unexpected(std::move(e));
  };
  // Only a 2xx answer is refused on its declared length; a Content-Length that is not all digits
  // is ignored here, and the read below still enforces the limit.
  if (success) {
    if (auto length = header("Content-Length")) {
      std::uint64_t declared = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
      if (ec == std::errc() && end == length->data() + length->size() && declared > keep) {
        co_return too_long();
      }
    }
  }
  for (;;) {
    auto piece = co_await read_piece();
    if (!piece) co_return tl::unexpected(std::move(piece).error());
    if (!*piece) break;
    if (out.empty()) {
      // The first piece is moved rather than copied.
      out = std::move(**piece);
    } else {
      out += **piece;
    }
    // A 2xx body past the limit fails and stops the transfer with that error. Any other body is
    // cut: at 70000 bytes with `keep` 65540 it keeps 65540, and the transfer stops without an
    // error.
    if (out.size() > keep) {
      if (success) co_return too_long();
      out.resize(keep);
      transfer_->stop_reading(std::nullopt);
      break;
    }
  }
  co_return out;
}

asio::awaitable<Result<std::string>> Response::bytes() {
  detail::ReaderScope reader(transfer_.get());
  co_return co_await read_whole(0);
}

asio::awaitable<Result<std::string>> Response::text() {
  detail::ReaderScope reader(transfer_.get());
  // A few bytes past the cut, so that the last character before it decodes whole.
  constexpr std::size_t kLongestCharacter = 4;
  auto body = co_await read_whole(kLongestCharacter);
  if (!body) co_return tl::unexpected(std::move(body).error());
  std::string text = decode_text(*body, content_type_);
  // The decoded text can differ in length from the bytes, so it is cut again, this time on a UTF-8
  // character boundary.
  if (!is_success() && text.size() > kErrorBodyLimit) {
    text.resize(utf8::cut(text, kErrorBodyLimit).size());
  }
  co_return text;
}

// ---- Client --------------------------------------------------------------------------------

Client::Client(std::vector<Lane> lanes) : lanes_(std::move(lanes)) {}

Client::~Client() {
  // Each engine learns of the drop on its own context and closes once its transfers are done.
  for (auto& lane : lanes_) {
    try {
      // NOLINTNEXTLINE(clang-analyzer-core.NullDereference): the home is never an empty executor
      lane.engine->post([engine = lane.engine] { engine->client_dropped(); });
    } catch (...) {  // NOLINT(bugprone-empty-catch)
      // No room to post it: that engine closes when its io_context ends.
    }
  }
}

detail::Engine& Client::engine_for(const asio::execution_context* here) {
  for (auto& lane : lanes_) {
    // A caller on an engine's own context keeps the whole transfer on that thread.
    if (lane.context == here) return *lane.engine;
  }
  // Relaxed order is enough: the counter only spreads callers across the engines.
  return *lanes_[turn_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()].engine;
}

Result<std::shared_ptr<Client>> Client::create(const asio::any_io_executor& executor,
                                               ClientOptions options) {
  static std::once_flag global_init;
  static CURLcode global_rc = CURLE_OK;
  // libcurl's global set-up runs once per process; its result is kept, so every later create fails
  // the same way.
  std::call_once(global_init, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (global_rc != CURLE_OK) return fail(curl_easy_strerror(global_rc));
  auto& context = asio::query(executor, asio::execution::context);
  const Workers* workers = Workers::of(context);
  std::vector<asio::any_io_executor> homes;
  if (workers != nullptr) {
    // On a runtime every worker becomes a home; otherwise the given executor is the only one.
    homes.assign(workers->all().begin(), workers->all().end());
  } else {
    homes.push_back(executor);
  }
  std::vector<Lane> lanes;
  for (std::size_t i = 0; i < homes.size(); ++i) {
    ClientOptions share = options;
    // A zero share skips this home, so there can be fewer lanes than homes.
    if (!share_caps(options, i, homes.size(), share)) continue;
    auto engine = std::make_shared<detail::Engine>(homes[i], workers != nullptr, share);
    if (auto ok = engine->init(); !ok) return fail(std::move(ok).error());
    auto& home = asio::query(homes[i], asio::execution::context);
    // The engine is registered with a service of its home context.
    asio::use_service<detail::EngineRegistry>(home).add(engine);
    lanes.push_back(Lane{&home, std::move(engine)});
  }
  return std::shared_ptr<Client>(new Client(std::move(lanes)));
}

std::size_t Client::connections_opened() const {
  std::size_t n = 0;
  for (const auto& lane : lanes_) n += lane.engine->connections_opened();
  return n;
}

asio::awaitable<Result<Response>> Client::send(Request request) {
  // Every error below shows this redacted form, never the user or password.
  std::string shown = redact_url(request.url);
  auto early = [&shown](std::string_view why) {
    return tl::unexpected(Error(fmt::format("error sending request for url ({}): {}", shown, why)));
  };
  auto builder = [&shown](std::string_view why) {
    return tl::unexpected(Error(fmt::format("builder error for url ({}): {}", shown, why)));
  };
  // No scheme guessing: libcurl would read "host/path" as http.
  if (request.url.find("://") == std::string::npos) {
    co_return builder("relative URL without a base");
  }
  if (!starts_with_nocase(request.url, "http://") && !starts_with_nocase(request.url, "https://")) {
    co_return builder("URL scheme is not allowed");
  }
  {
    // Parsed only to check it; the handle is freed before the result is read.
    CURLU* u = curl_url();
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, request.url.c_str(), 0);
    curl_url_cleanup(u);
    if (uc != CURLUE_OK) co_return builder(curl_url_strerror(uc));
  }
  for (const auto& [name, value] : request.headers) {
    if (auto problem = header_problem(name, value); !problem.empty()) co_return builder(problem);
  }
  // The calling coroutine's executor decides which engine serves the request.
  const auto here = co_await asio::this_coro::executor;
  const std::shared_ptr<detail::Engine> engine =
      engine_for(&asio::query(here, asio::execution::context)).shared_from_this();
  if (engine->closed()) co_return early(kShutDown);
  auto total = request.timeout ? request.timeout : engine->options().timeout;
  // Zero or a negative value fails at once instead of reaching libcurl, which would read 0 as no
  // limit.
  if (total && total->count() <= 0) co_return early(kTimedOut);
  // "No limit" still needs a timer; a century will do.
  auto limit = total.value_or(std::chrono::hours(24 * 365 * 100));

  auto t = std::make_shared<detail::Transfer>(engine, shown, request.body_limit);
  if (auto ok = engine->prepare(*t, request); !ok) {
    co_return early(ok.error().message());
  }
  // A start step that never runs fails the transfer itself, so this wait always ends. On the
  // engine's own thread it runs here and now.
  if (!engine->dispatch(detail::StartStep(t, limit))) co_return early(kShutDown);
  co_await t->wait_until([&t] { return t->head_ready_ || t->error_.has_value(); });
  // Taken so that the head's fields are read together with the flag.
  std::lock_guard lk(t->mutex_);
  if (!t->head_ready_) co_return tl::unexpected(*t->error_);
  // The response holds the transfer, which keeps it running for the body reads.
  co_return Response(t, t->status_, t->content_type_, t->headers_);
}

asio::awaitable<void> Client::shutdown() {
  // Engines are shut down one after another, each awaited before the next starts.
  for (auto& lane : lanes_) {
    // The initiation captures only a pointer: GCC 12 may destroy a temporary of a co_await
    // expression twice, which a captured shared_ptr would not survive.
    detail::Engine* engine = lane.engine.get();
    // NOLINTNEXTLINE(clang-analyzer-core.NullDereference): no model of coroutine frames
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [engine](auto handler) {
          detail::ShutdownStep step(engine->shared_from_this(),
                                    tessaly::detail::resume_later(std::move(handler)));
          // Already closed: the step is dropped here, which resumes the caller all the same.
          engine->post(std::move(step));
        },
        asio::use_awaitable);
  }
}

}  // namespace tessaly::http_client
