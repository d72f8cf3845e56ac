/*
 * Serves scripted HTTP replies on a loopback port, optionally over TLS with a new self-signed
 * certificate, and records every request for tests to inspect. The constructor binds the acceptor,
 * then starts the accept loop on the first io_context and one thread per context. Connections go
 * to the contexts in turn. Each session reads requests with Beast, takes the scripted Reply for
 * the request's path from next_reply, records the request, then writes the reply: delayed, stalled
 * after the head, streamed in timed pieces, or cut by close or reset. One mutex guards the
 * scripts, the records and the counters, and a condition variable wakes the wait_for functions
 * when requests, closes or finished replies change.
 */
#include "fake_model_server.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <tuple>
#include <type_traits>

#include "common/task_group.h"

namespace tessaly::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr const char* kLogTarget = "tessaly::testing::fake_model_server";

// Header names compare case-insensitively, as HTTP requires; when a name repeats, the first value
// wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return std::nullopt;
}

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

Reply Reply::text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

// kClose ends the connection with an orderly shutdown and no answer. kReset closes with zero
// linger, so the peer sees a reset instead.
Reply Reply::close() {
  Reply r;
  r.action = Action::kClose;
  return r;
}

Reply Reply::reset() {
  Reply r;
  r.action = Action::kReset;
  return r;
}

// Status is left at Reply's default here. Every piece waits the same gap before it is sent, the
// first one included.
Reply Reply::stream(std::vector<std::string> pieces, std::chrono::milliseconds gap) {
  Reply r;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  for (auto& p : pieces) r.pieces.push_back(BodyPiece{gap, std::move(p)});
  return r;
}

// Builds a chat completion body with members in a fixed order. Content and model are as given;
// every other value is constant.
std::string chat_reply_json(std::string_view content, std::string_view model) {
  nlohmann::ordered_json j = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"created", 1700000000},
      {"model", model},
      {"choices",
       {{{"index", 0},
         {"message", {{"role", "assistant"}, {"content", content}}},
         {"finish_reason", "stop"}}}},
      {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
  return j.dump();
}

std::string models_json(const std::vector<std::string>& ids) {
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  for (const auto& id : ids) {
    data.push_back(
        {{"id", id}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "test"}});
  }
  return nlohmann::ordered_json{{"object", "list"}, {"data", data}}.dump();
}

// An empty finish_reason is written as JSON null rather than an empty string. Each chunk is framed
// as a server-sent event: "data: " in front, a blank line after.
std::string chunk_line(std::string_view content, std::string_view finish_reason) {
  nlohmann::ordered_json choice = {{"index", 0}, {"delta", {{"content", content}}}};
  choice["finish_reason"] =
      finish_reason.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(finish_reason);
  nlohmann::ordered_json j = {{"id", "chatcmpl-1"},
                              {"object", "chat.completion.chunk"},
                              {"created", 1700000000},
                              {"model", "test-model"},
                              {"choices", {choice}}};
  return "data: " + j.dump() + "\n\n";
}

namespace {

// A self-signed certificate for 127.0.0.1 and localhost, made fresh for each server.
void make_certificate(const std::string& cert_path, const std::string& key_path) {
  // P-256 key. The certificate is valid from an hour before its creation until a day after, so
  // small clock differences do not reject it.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("EVP_EC_gen failed");
  X509* cert = X509_new();
  // Version value 2 encodes X.509 v3, which the extensions added below require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject, so the certificate is self-signed. With CA:TRUE and keyCertSign, a
  // client can use cert_file() as its trust anchor.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  FILE* f = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

std::string path_of(std::string_view target) {
  // Absolute form (through a proxy): drop "scheme://authority".
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return std::string(target.substr(0, target.find('?')));
}

// lowest gives the TCP socket under either stream type, so serve can set options on it, shut it
// down and close it the same way for both.
tcp::socket& lowest(tcp::socket& s) { return s; }
tcp::socket& lowest(asio::ssl::stream<tcp::socket>& s) { return s.next_layer(); }

}  // namespace

// One context per thread, each run by that thread alone: threads sharing one context contend
// for its queue on every handler, which delays pieces under load.
class Context : public asio::io_context {
 public:
  Context() : asio::io_context(1) {}
  using asio::io_context::shutdown;
};

struct FakeModelServer::Impl {
  Impl(FakeModelServer& owner, std::size_t threads)
      : owner(owner),
        contexts(make_contexts(threads)),
        ssl(asio::ssl::context::tls_server),
        acceptor(*contexts.front()) {}
  ~Impl() {
    // Dropping a pending handler may touch another context: every context drops its work
    // before any is freed.
    for (auto& c : contexts) c->shutdown();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // At least one context is made even when threads is 0, so contexts.front() and the modulo in
  // accept_loop always have a context to use.
  static std::vector<std::unique_ptr<Context>> make_contexts(std::size_t n) {
    std::vector<std::unique_ptr<Context>> out;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, n); ++i) {
      out.push_back(std::make_unique<Context>());
    }
    return out;
  }

  FakeModelServer& owner;
  std::vector<std::unique_ptr<Context>> contexts;
  asio::ssl::context ssl;
  tcp::acceptor acceptor;
  // The accept loop and its sessions.
  TaskGroup tasks;

  // Connections go to the contexts in turn; the accept loop runs on the first.
  asio::awaitable<void> accept_loop() {
    for (std::size_t turn = 0;; ++turn) {
      auto& home = *contexts[turn % contexts.size()];
      // Passing home to async_accept gives the new socket that context's executor, so the
      // session's I/O runs on home's thread.
      auto [ec, socket] = co_await acceptor.async_accept(home, asio::as_tuple(asio::use_awaitable));
      // Any accept error, including cancellation when the acceptor is closed, ends the loop for
      // good.
      if (ec) co_return;
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // Counted before the session starts. Both session kinds call connection_closed when they
      // end, so opened minus closed is the number still open.
      owner.connection_opened();
      if (owner.options_.tls) {
        tasks.spawn(home.get_executor(), kLogTarget, session_tls(std::move(socket)));
      } else {
        tasks.spawn(home.get_executor(), kLogTarget, session(std::move(socket)));
      }
    }
  }

  asio::awaitable<void> session_tls(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), ssl);
    // A failed handshake skips serving but still counts the connection as closed.
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    if (!ec) co_await serve(stream);
    owner.connection_closed();
  }

  asio::awaitable<void> session(tcp::socket socket) {
    co_await serve(socket);
    owner.connection_closed();
  }

  // Acting as an HTTPS proxy: a CONNECT tunnel, to loopback targets only.
  asio::awaitable<void> tunnel(tcp::socket& client, const std::string& authority) {
    auto colon = authority.rfind(':');
    std::string host = authority.substr(0, colon);
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    tcp::socket upstream(client.get_executor());
    // Only literal loopback addresses are tunnelled. A host name or any other address fails
    // make_address or is_loopback and gets a 502.
    if (!ec && address.is_loopback() && colon != std::string::npos) {
      auto port = static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1)));
      std::tie(ec) = co_await upstream.async_connect(tcp::endpoint(address, port),
                                                     asio::as_tuple(asio::use_awaitable));
    } else {
      ec = asio::error::access_denied;
    }
    std::string head = ec ? "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"
                          : "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [wec, wn] =
        co_await asio::async_write(client, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    // After a refused or failed connect, the client has its 502. Returning here lets serve end the
    // session and close the connection.
    if (ec || wec) co_return;
    // Copies one direction until a read or write fails, then half-closes the destination so its
    // reader sees end of stream while the reverse pump keeps going.
    auto pump = [](tcp::socket& from, tcp::socket& to) -> asio::awaitable<void> {
      std::array<char, 16384> buf{};
      for (;;) {
        auto [rec, n] =
            co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (rec) break;
        auto [sec, sn] = co_await asio::async_write(to, asio::buffer(buf.data(), n),
                                                    asio::as_tuple(asio::use_awaitable));
        if (sec) break;
      }
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
    };
    using namespace asio::experimental::awaitable_operators;
    // The && operator runs both directions at once and waits until both have finished.
    co_await (pump(client, upstream) && pump(upstream, client));
  }

  template <typename Stream>
  asio::awaitable<void> serve(Stream& stream) {
    boost::beast::flat_buffer buffer;
    asio::steady_timer timer(lowest(stream).get_executor());
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Request bodies up to 64 << 20 bytes (64 MiB) are accepted.
      parser.body_limit(std::uint64_t{64} << 20);
      auto [ec, n] =
          co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      // A read error, including the peer closing between requests, ends the session.
      if (ec) co_return;
      auto& msg = parser.get();
      RecordedRequest rec;
      rec.method = std::string(msg.method_string());
      rec.target = std::string(msg.target());
      rec.path = path_of(rec.target);
      for (const auto& field : msg) {
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      rec.body = msg.body();
      rec.received = std::chrono::steady_clock::now();
      // keep_alive starts from the request itself (its HTTP version and Connection header). It is
      // forced off below for streamed or short bodies.
      bool keep_alive = msg.keep_alive();
      // CONNECT is handled only on plain connections. Over TLS it falls through to the scripted
      // replies like any other method.
      if constexpr (std::is_same_v<Stream, tcp::socket>) {
        if (msg.method() == http::verb::connect) {
          std::string authority = rec.target;
          // The CONNECT request is recorded but uses no scripted reply, and the connection then
          // belongs to the tunnel until it ends.
          owner.record(std::move(rec));
          co_await tunnel(stream, authority);
          co_return;
        }
      }
      // The reply is chosen before the request is recorded. A test waiting for n requests
      // therefore sees the nth only after its reply has been taken from the script.
      Reply reply = owner.next_reply(rec);
      owner.record(std::move(rec));

      // delay holds back the whole reply, head included. A delay longer than the client's timeout
      // makes the client give up first.
      if (reply.delay.count() > 0) {
        timer.expires_after(reply.delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      auto& sock = lowest(stream);
      // kClose and kReset send nothing, not even a status line.
      if (reply.action == Reply::Action::kClose) {
        boost::system::error_code ignored;
        sock.shutdown(tcp::socket::shutdown_both, ignored);
        sock.close(ignored);
        co_return;
      }
      if (reply.action == Reply::Action::kReset) {
        boost::system::error_code ignored;
        sock.set_option(asio::socket_base::linger(true, 0), ignored);
        sock.close(ignored);
        co_return;
      }
      std::string reason = reply.reason;
      if (reason.empty()) {
        // Without an explicit reason, the standard phrase for the status is used; 404 gives "Not
        // Found".
        reason = std::string(http::obsolete_reason(static_cast<http::status>(reply.status)));
      }
      bool streamed = !reply.pieces.empty();
      // A declared_length above the body's size promises more bytes than are sent. For example,
      // 100 declared with a 10-byte body leaves the client 90 bytes short when the connection
      // closes.
      bool short_body = reply.declared_length && *reply.declared_length > reply.body.size();
      // Streamed and short replies can only end by closing the connection: a streamed body has no
      // length, and a short one never completes its declared length.
      if (streamed || short_body) keep_alive = false;
      std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason);
      for (const auto& [name, value] : reply.headers)
        head += fmt::format("{}: {}\r\n", name, value);
      // A streamed reply carries no Content-Length, so the client reads its body until the close.
      if (!streamed) {
        head += fmt::format("Content-Length: {}\r\n",
                            reply.declared_length.value_or(reply.body.size()));
      }
      head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
      // With a stall, the head goes out alone and the body waits until the stall has passed, so
      // the client sees the headers well before any body byte.
      if (reply.stall.count() > 0) {
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(head),
                                                    asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
        timer.expires_after(reply.stall);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        head.clear();
      }
      // Without a stall, the head and body leave in one write. head is empty here only when a
      // stall already sent it and there is no body.
      head += reply.body;
      if (!head.empty()) {
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(head),
                                                    asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
      for (const auto& piece : reply.pieces) {
        if (piece.delay.count() > 0) {
          timer.expires_after(piece.delay);
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        std::string stamped;
        // Every kSendTimeMarker in the piece is replaced by the steady_clock time in nanoseconds
        // at the moment of sending, so a client on the same machine can measure its delay on the
        // same clock.
        if (reply.stamp_send_time) {
          stamped = piece.bytes;
          const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
          for (auto at = stamped.find(kSendTimeMarker); at != std::string::npos;
               at = stamped.find(kSendTimeMarker, at)) {
            stamped.replace(at, kSendTimeMarker.size(), std::to_string(ns));
          }
        }
        std::string_view bytes = reply.stamp_send_time ? stamped : piece.bytes;
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
          // What the socket takes at once goes out now, without a round through the queue, so
          // a busy server sends each piece as its time comes.
          const ssize_t n = ::send(stream.native_handle(), bytes.data(), bytes.size(),
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        if (!bytes.empty()) {
          auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(bytes),
                                                      asio::as_tuple(asio::use_awaitable));
          if (wec) co_return;
        }
        // Counted once the piece has been handed to the socket, not once the client has read it.
        owner.piece_written();
      }
      // Counted after every byte of the reply is written, before the connection is closed or
      // reused for the next request.
      owner.reply_finished();
      if (!keep_alive) {
        boost::system::error_code ignored;
        sock.shutdown(tcp::socket::shutdown_both, ignored);
        sock.close(ignored);
        co_return;
      }
    }
  }
};

FakeModelServer::FakeModelServer() : FakeModelServer(Options{}) {}

// The certificate must be loaded into the SSL context here, before the accept loop starts and a
// TLS session can begin a handshake with it.
FakeModelServer::FakeModelServer(Options options)
    : options_(options), impl_(std::make_unique<Impl>(*this, options.threads)) {
  if (options_.tls) {
    cert_dir_ = std::make_unique<TempDir>();
    std::string cert = (*cert_dir_ / "cert.pem").string();
    std::string key = (*cert_dir_ / "key.pem").string();
    make_certificate(cert, key);
    impl_->ssl.use_certificate_chain_file(cert);
    impl_->ssl.use_private_key_file(key, asio::ssl::context::pem);
  }
  // port_ reads back the port actually bound after listen. If the options ask for port 0, this is
  // the port the system chose.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options_.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->tasks.spawn(impl_->contexts.front()->get_executor(), kLogTarget, impl_->accept_loop());
  for (auto& c : impl_->contexts) {
    // Kept running while it has no connection.
    threads_.emplace_back([&io = *c] {
      auto work = asio::make_work_guard(io);
      io.run();
    });
  }
}

// Stopping every context and joining the threads first means no handler runs while Impl is
// destroyed. Impl's destructor then shuts each context down.
FakeModelServer::~FakeModelServer() {
  for (auto& c : impl_->contexts) c->stop();
  for (auto& t : threads_) t.join();
  impl_.reset();
}

std::string FakeModelServer::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", options_.tls ? "https" : "http", port_);
}

std::string FakeModelServer::cert_file() const {
  return cert_dir_ ? (*cert_dir_ / "cert.pem").string() : std::string();
}

void FakeModelServer::on(const std::string& path, Reply reply) { script(path, {std::move(reply)}); }

// Replaces the path's whole queue with these replies; any replies still pending for that path are
// dropped.
void FakeModelServer::script(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lk(mutex_);
  auto& q = scripts_[path];
  q.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

void FakeModelServer::serve_models(const std::vector<std::string>& ids) {
  on("/v1/models", Reply::json(200, models_json(ids)));
}

Reply FakeModelServer::next_reply(const RecordedRequest& request) {
  std::lock_guard lk(mutex_);
  auto it = scripts_.find(request.path);
  // Unscripted paths get 404 "no such route". The last reply of a queue is never popped, so it
  // repeats: a script [503, 200] answers 503 once, then 200 every time after.
  if (it == scripts_.end() || it->second.empty()) return Reply::text(404, "no such route");
  auto& q = it->second;
  Reply r = q.front();
  if (q.size() > 1) q.pop_front();
  return r;
}

void FakeModelServer::record(RecordedRequest request) {
  {
    std::lock_guard lk(mutex_);
    requests_.push_back(std::move(request));
  }
  // Notified after the lock is released, so woken waiters do not block straight away on the mutex.
  changed_.notify_all();
}

void FakeModelServer::connection_opened() {
  std::lock_guard lk(mutex_);
  ++connections_;
  // peak_ keeps the largest number open at any one time. For example, open, open, close, open
  // gives 1, 2, then 2 again.
  peak_ = std::max(peak_, connections_ - closed_);
}

void FakeModelServer::connection_closed() {
  {
    std::lock_guard lk(mutex_);
    ++closed_;
  }
  changed_.notify_all();
}

void FakeModelServer::reply_finished() {
  {
    std::lock_guard lk(mutex_);
    ++finished_;
  }
  changed_.notify_all();
}

// A relaxed atomic with no lock and no notify, so nothing can wait on this count; pieces_written
// only reads it.
void FakeModelServer::piece_written() { pieces_.fetch_add(1, std::memory_order_relaxed); }

std::size_t FakeModelServer::pieces_written() const {
  return pieces_.load(std::memory_order_relaxed);
}

std::size_t FakeModelServer::replies_finished() const {
  std::lock_guard lk(mutex_);
  return finished_;
}

// The predicate is checked again after every notify and at the deadline, so the result is true
// whenever finished_ has reached n.
bool FakeModelServer::wait_for_finished(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mutex_);
  return changed_.wait_for(lk, timeout, [&] { return finished_ >= n; });
}

// Removes every common proxy variable, in both letter cases, for the whole process. Later HTTP
// clients in the process then connect directly.
void clear_proxy_environment() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
}

std::vector<RecordedRequest> FakeModelServer::requests() const {
  std::lock_guard lk(mutex_);
  // Returns a copy taken under the lock, so callers can read it while sessions keep recording.
  return requests_;
}

std::size_t FakeModelServer::request_count() const {
  std::lock_guard lk(mutex_);
  return requests_.size();
}

std::size_t FakeModelServer::request_count(std::string_view path) const {
  std::lock_guard lk(mutex_);
  std::size_t n = 0;
  // Counts by path rather than target, so requests that differ only in their query or use absolute
  // form count toward the same path.
  for (const auto& r : requests_) n += r.path == path ? 1 : 0;
  return n;
}

std::size_t FakeModelServer::connections() const {
  std::lock_guard lk(mutex_);
  return connections_;
}

std::size_t FakeModelServer::peak_connections() const {
  std::lock_guard lk(mutex_);
  return peak_;
}

bool FakeModelServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mutex_);
  return changed_.wait_for(lk, timeout, [&] { return requests_.size() >= n; });
}

bool FakeModelServer::wait_for_closed(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mutex_);
  return changed_.wait_for(lk, timeout, [&] { return closed_ >= n; });
}

}  // namespace tessaly::testing
