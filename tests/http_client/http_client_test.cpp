#include "http_client/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "common/async_lock.h"
#include "common/runtime.h"
#include "support/fake_model_server.h"
#include "support/refusing_port.h"
#include "support/temp_dir.h"

namespace tessaly::http_client {
namespace {

using std::chrono::milliseconds;
using tessaly::testing::FakeModelServer;
using tessaly::testing::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

// What one exchange produced: the head (when one came) and the body or the error text.
struct Outcome {
  bool head = false;
  int status = 0;
  std::string reason;
  std::string content_type;
  bool body_ok = false;
  std::string text;  // the body, or the error
};

asio::awaitable<Outcome> exchange(Client& client, Request request) {
  Outcome out;
  auto response = co_await client.send(std::move(request));
  if (!response) {
    out.text = response.error().message();
    co_return out;
  }
  out.head = true;
  out.status = response->status();
  out.reason = std::string(response->reason());
  out.content_type = response->content_type();
  auto body = co_await response->bytes();
  out.body_ok = body.has_value();
  out.text = body ? *body : body.error().message();
  co_return out;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::clear_proxy_environment();
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }
  void TearDown() override { SetUp(); }

  std::shared_ptr<Client> client(ClientOptions options = {}) {
    auto c = Client::create(rt_.next_executor(), options);
    EXPECT_TRUE(c.has_value());
    return c ? *c : nullptr;
  }
  Outcome run(Client& c, Request r) { return rt_.block_on(exchange(c, std::move(r))); }

  Runtime rt_{2};
};

TEST_F(HttpClientTest, SendsTheRequestAndReadsTheHead) {
  FakeModelServer server;
  Reply reply = Reply::json(201, R"({"ok":true})");
  reply.reason = "Made It Anyway";
  server.on("/v1/things", reply);
  auto c = client();
  auto req = Request::post(server.base_url() + "/v1/things?x=1");
  req.header("Authorization", "Bearer k3y").header("X-Empty", "");
  req.json_body(std::string(4096, 'a'));
  auto out = run(*c, req);
  ASSERT_TRUE(out.head) << out.text;
  EXPECT_EQ(out.status, 201);
  EXPECT_EQ(out.reason, "Created");  // ours, not the server's
  EXPECT_EQ(out.content_type, "application/json");
  EXPECT_EQ(out.text, R"({"ok":true})");

  ASSERT_EQ(server.request_count(), 1U);
  const auto rec = server.requests()[0];
  EXPECT_EQ(rec.method, "POST");
  EXPECT_EQ(rec.target, "/v1/things?x=1");
  EXPECT_EQ(rec.body, std::string(4096, 'a'));
  EXPECT_EQ(rec.header("Authorization"), "Bearer k3y");
  EXPECT_EQ(rec.header("Content-Type"), "application/json");
  EXPECT_EQ(rec.header("X-Empty"), "");
  // A large body would make libcurl ask for 100-continue and wait.
  EXPECT_EQ(rec.header("Expect"), std::nullopt);
}

TEST_F(HttpClientTest, PostWithoutContentTypeSendsNone) {
  FakeModelServer server;
  server.on("/p", Reply::text(200, "ok"));
  auto c = client();
  auto req = Request::post(server.base_url() + "/p");
  req.body = "raw";
  ASSERT_TRUE(run(*c, req).head);
  EXPECT_EQ(server.requests().at(0).header("Content-Type"), std::nullopt);
}

TEST_F(HttpClientTest, TextUsesTheCharsetOfTheReply) {
  FakeModelServer server;
  Reply latin = Reply::text(500, "caf\xe9");
  latin.headers = {{"Content-Type", "text/plain; charset=iso-8859-1"}};
  server.on("/latin", latin);
  Reply bad = Reply::text(500, "a\xff");
  bad.headers = {};
  server.on("/bad", bad);
  auto c = client();
  auto text_of = [&](const std::string& path) {
    return rt_.block_on([&]() -> asio::awaitable<std::string> {
      auto r = co_await c->send(Request::get(server.base_url() + path));
      if (!r) co_return r.error().message();
      auto t = co_await r->text();
      co_return t ? *t : t.error().message();
    }());
  };
  EXPECT_EQ(text_of("/latin"), "caf\xc3\xa9");
  EXPECT_EQ(text_of("/bad"), "a\xef\xbf\xbd");
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsUrlsAndNoGuessedScheme) {
  FakeModelServer server;
  server.on("/v1/models", Reply::json(200, "{}"));
  const std::string hostport = fmt::format("127.0.0.1:{}", server.port());
  const std::string urls[] = {
      hostport + "/v1/models",  // libcurl would guess http://
      "ftp://" + hostport + "/v1/models",
      "file:///etc/hostname",
      "gopher://" + hostport + "/",
      "http://",
      "",
  };
  auto c = client();
  for (const auto& url : urls) {
    auto out = run(*c, Request::get(url));
    EXPECT_FALSE(out.head) << url;
    EXPECT_FALSE(out.text.empty()) << url;
  }
  EXPECT_EQ(server.connections(), 0U);
}

TEST_F(HttpClientTest, FailuresBeforeTheHeadAreErrorsOfSend) {
  FakeModelServer server;
  server.on("/close", Reply::close());
  server.on("/reset", Reply::reset());
  testing::RefusingPort refusing;
  const auto dead_port = refusing.port();
  const std::string urls[] = {server.base_url() + "/close", server.base_url() + "/reset",
                              fmt::format("http://127.0.0.1:{}/", dead_port)};
  auto c = client();
  for (const auto& url : urls) {
    auto out = run(*c, Request::get(url));
    EXPECT_FALSE(out.head) << url;
    EXPECT_THAT(out.text, HasSubstr("error sending request for url (" + url + ")"));
  }
}

TEST_F(HttpClientTest, ABodyShorterThanDeclaredFailsWhileReading) {
  FakeModelServer server;
  Reply shortened = Reply::json(200, R"({"partial")");
  shortened.declared_length = 1000;
  server.on("/short", shortened);
  auto c = client();
  auto out = run(*c, Request::get(server.base_url() + "/short"));
  ASSERT_TRUE(out.head) << out.text;
  EXPECT_FALSE(out.body_ok);
  EXPECT_THAT(out.text, HasSubstr("error reading a body"));
}

TEST_F(HttpClientTest, CredentialsInTheUrlNeverShowInErrors) {
  testing::RefusingPort refusing;
  const auto dead = refusing.port();
  auto c = client();
  const std::string urls[] = {fmt::format("http://alice:s3cret@127.0.0.1:{}/x", dead),
                              "ftp://alice:s3cret@127.0.0.1/x", "alice:s3cret@127.0.0.1/x"};
  for (const auto& url : urls) {
    auto out = run(*c, Request::get(url));
    EXPECT_FALSE(out.head);
    EXPECT_THAT(out.text, Not(HasSubstr("s3cret"))) << url;
  }
  EXPECT_THAT(run(*c, Request::get(urls[0])).text, HasSubstr("***@127.0.0.1"));
}

TEST_F(HttpClientTest, TimeOuts) {
  FakeModelServer server;
  Reply slow_head = Reply::json(200, "{}");
  slow_head.delay = milliseconds(3000);
  server.on("/slow-head", slow_head);
  Reply stalled = Reply::json(200, "{}");
  stalled.stall = milliseconds(3000);
  server.on("/stalled-body", stalled);
  Reply quick = Reply::json(200, "{}");
  quick.delay = milliseconds(400);
  server.on("/quick", quick);

  struct Case {
    const char* path;
    std::optional<milliseconds> client_total;
    std::optional<milliseconds> request_total;
    bool head;
    bool body_ok;
  } cases[] = {
      {"/slow-head", std::nullopt, milliseconds(300), false, false},
      // The total covers the body too.
      {"/stalled-body", std::nullopt, milliseconds(300), true, false},
      {"/stalled-body", milliseconds(300), std::nullopt, true, false},
      // The request's own time-out replaces the client's.
      {"/quick", milliseconds(100), milliseconds(5000), true, true},
  };
  for (const auto& tc : cases) {
    ClientOptions options;
    options.timeout = tc.client_total;
    auto c = client(options);
    auto req = Request::get(server.base_url() + tc.path);
    req.timeout = tc.request_total;
    auto out = run(*c, req);
    EXPECT_EQ(out.head, tc.head) << tc.path << ": " << out.text;
    EXPECT_EQ(out.body_ok, tc.body_ok) << tc.path << ": " << out.text;
    if (!tc.body_ok) {
      EXPECT_THAT(out.text, HasSubstr("timed out")) << tc.path;
    }
  }
}

// Closes a descriptor when dropped.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(ScopedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ScopedFd& operator=(ScopedFd&&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

TEST_F(HttpClientTest, ConnectTimeOutBoundsTheHandshake) {
  // A listener whose accept queue is full: further connection attempts get no answer.
  asio::io_context io;
  asio::ip::tcp::acceptor full(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  full.listen(0);
  const auto port = full.local_endpoint().port();
  // Raw non-blocking connects: they only queue, never wait.
  std::vector<ScopedFd> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.emplace_back(fd);
  }
  ClientOptions options;
  options.connect_timeout = milliseconds(10000);
  auto c = client(options);
  auto req = Request::get(fmt::format("http://127.0.0.1:{}/", port));
  req.timeout = milliseconds(20000);
  req.connect_timeout = milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto out = run(*c, req);
  EXPECT_FALSE(out.head);
  // libcurl words it "Timeout was reached" or "Connection timeout after N ms".
  EXPECT_THAT(out.text, ::testing::ContainsRegex("[Tt]imeout"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(HttpClientTest, ZeroTimeOutIsImmediate) {
  FakeModelServer server;
  server.on("/", Reply::json(200, "{}"));
  for (bool per_request : {true, false}) {
    ClientOptions options;
    if (!per_request) options.timeout = milliseconds(0);
    auto c = client(options);
    auto req = Request::get(server.base_url() + "/");
    if (per_request) req.timeout = milliseconds(0);
    auto out = run(*c, req);
    EXPECT_FALSE(out.head);
    EXPECT_THAT(out.text, HasSubstr("timed out"));
  }
  EXPECT_EQ(server.connections(), 0U);
}

TEST_F(HttpClientTest, PiecesArriveAsSentWithTheirBoundariesAnywhere) {
  FakeModelServer server;
  std::vector<std::string> parts = {"da", "ta: {\"a\":1}\r", "\n", "\xe2\x82", "\xac\n", "end"};
  server.on("/stream", Reply::stream(parts, milliseconds(20)));
  auto c = client();
  auto got = rt_.block_on([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> pieces;
    auto r = co_await c->send(Request::get(server.base_url() + "/stream"));
    if (!r) co_return pieces;
    for (int i = 0; i < 100; ++i) {
      auto p = co_await r->next_piece();
      if (!p || !*p) break;
      pieces.push_back(**p);
    }
    co_return pieces;
  }());
  std::string joined;
  for (const auto& p : got) joined += p;
  EXPECT_EQ(joined, "data: {\"a\":1}\r\n\xe2\x82\xac\nend");
  EXPECT_GE(got.size(), 3U);  // delays keep at least some pieces apart
}

// A body that is all there at once comes in pieces no larger than the receive buffer, whose
// size is kept within libcurl's bounds.
TEST_F(HttpClientTest, PiecesAreNoLargerThanTheReceiveBuffer) {
  FakeModelServer server;
  const std::string body(256 * 1024, 'x');
  server.on("/body", Reply::text(200, body));
  auto c = client();
  const struct {
    std::optional<std::size_t> asked;
    std::size_t largest;
  } cases[] = {{4096, 4096}, {1, kMinReceiveBuffer}, {std::nullopt, 16 * 1024}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.asked.value_or(0));
    auto req = Request::get(server.base_url() + "/body");
    req.receive_buffer = k.asked;
    auto got = rt_.block_on([&]() -> asio::awaitable<std::vector<std::size_t>> {
      std::vector<std::size_t> sizes;
      auto r = co_await c->send(req);
      if (!r) co_return sizes;
      for (int i = 0; i < 10000; ++i) {
        auto p = co_await r->next_piece();
        if (!p || !*p) break;
        sizes.push_back((*p)->size());
      }
      co_return sizes;
    }());
    std::size_t total = 0;
    for (auto n : got) total += n;
    EXPECT_EQ(total, body.size());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(*std::max_element(got.begin(), got.end()), k.largest);
  }
}

TEST_F(HttpClientTest, ASlowReaderPausesTheTransfer) {
  FakeModelServer server;
  // Far more than the socket buffers hold, so the server can finish only if the client takes it.
  const std::size_t size = 64U << 20;
  Reply big = Reply::text(200, std::string(size, 'x'));
  server.on("/big", big);
  auto c = client();
  auto req = Request::get(server.base_url() + "/big");
  req.body_limit = size;
  auto r = rt_.block_on(c->send(req));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto first = rt_.block_on(r->next_piece());
  ASSERT_TRUE(first && *first);
  EXPECT_FALSE(server.wait_for_finished(1, milliseconds(1000)));
  std::size_t total = (*first)->size();
  total += rt_.block_on(r->bytes()).value_or("").size();
  EXPECT_EQ(total, size);
  EXPECT_TRUE(server.wait_for_finished(1, milliseconds(10000)));
}

TEST_F(HttpClientTest, DroppingTheResponseCancelsTheTransfer) {
  FakeModelServer server;
  std::vector<std::string> parts(50, "data: x\n");
  server.on("/endless", Reply::stream(parts, milliseconds(200)));
  auto c = client();
  {
    auto r = rt_.block_on(c->send(Request::get(server.base_url() + "/endless")));
    ASSERT_TRUE(r.has_value());
    auto p = rt_.block_on(r->next_piece());
    ASSERT_TRUE(p && *p);
  }
  // The stream would take ten seconds; the server sees the close long before.
  EXPECT_TRUE(server.wait_for_closed(1, milliseconds(3000)));
  EXPECT_EQ(server.replies_finished(), 0U);
}

asio::awaitable<bool> piece_or_timeout(Response& r, milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (r.next_piece() || timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

TEST_F(HttpClientTest, ACancelledReadAbandonsTheTransfer) {
  FakeModelServer server;
  std::vector<std::string> parts(20, "data: x\n");
  server.on("/slow", Reply::stream(parts, milliseconds(400)));
  auto c = client();
  auto r = rt_.block_on(c->send(Request::get(server.base_url() + "/slow")));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(rt_.block_on(piece_or_timeout(*r, milliseconds(100))));
  // The stream would take eight seconds; the server sees the close at its next write.
  EXPECT_TRUE(server.wait_for_closed(1, milliseconds(3000)));
  EXPECT_EQ(server.replies_finished(), 0U);
  auto after = rt_.block_on(r->next_piece());
  ASSERT_FALSE(after.has_value());
  EXPECT_THAT(after.error().message(), HasSubstr("cancelled"));
}

TEST_F(HttpClientTest, NameResolutionLeavesNoStaleSocketsBehind) {
  FakeModelServer server;
  server.on("/", Reply::json(200, "{}"));
  auto c = client();
  for (int i = 0; i < 3; ++i) {
    // The resolver's own descriptors come and go; their numbers are then reused by connections.
    auto unresolved = Request::get(fmt::format("http://no-such-host-{}.invalid/", i));
    unresolved.timeout = milliseconds(5000);
    EXPECT_FALSE(run(*c, unresolved).head);
    auto fresh = client();
    for (auto* which : {c.get(), fresh.get()}) {
      auto req = Request::get(server.base_url() + "/");
      req.timeout = milliseconds(5000);
      auto out = run(*which, req);
      EXPECT_TRUE(out.body_ok) << out.text;
    }
  }
}

TEST_F(HttpClientTest, KeepsConnectionsAlive) {
  FakeModelServer server;
  server.on("/v1/models", Reply::json(200, "{}"));
  auto c = client();
  for (int i = 0; i < 5; ++i) {
    auto out = run(*c, Request::get(server.base_url() + "/v1/models"));
    ASSERT_TRUE(out.body_ok) << out.text;
  }
  EXPECT_EQ(server.connections(), 1U);
  EXPECT_EQ(c->connections_opened(), 1U);
}

// One client, one request after another, so that each finds the previous one's libcurl handle
// ready for reuse: nothing of a request (method, body, headers, a HEAD's missing body, a time-out)
// carries over to the next.
TEST_F(HttpClientTest, EachRequestIsItsOwnAfterAnotherOnTheSameClient) {
  FakeModelServer server;
  server.on("/r", Reply::json(200, R"({"x":1})"));
  auto c = client();
  const std::string url = server.base_url() + "/r";
  struct Case {
    Request request;
    std::string method;
    std::string body;
    std::optional<std::string> marker;  // the X-Marker header the server must see
    std::string answer;                 // the body read back
  };
  Request head = Request::get(url);
  head.method = "HEAD";
  Request marked = Request::post(url).json_body(R"({"a":1})").header("X-Marker", "one");
  marked.timeout = milliseconds(10000);
  Request put = Request::get(url);
  put.method = "PUT";
  put.body = "raw";
  const Case cases[] = {
      {marked, "POST", R"({"a":1})", "one", R"({"x":1})"},
      {Request::get(url), "GET", "", std::nullopt, R"({"x":1})"},
      {head, "HEAD", "", std::nullopt, ""},
      {Request::get(url), "GET", "", std::nullopt, R"({"x":1})"},
      {put, "PUT", "raw", std::nullopt, R"({"x":1})"},
      {Request::get(url), "GET", "", std::nullopt, R"({"x":1})"},
  };
  std::size_t n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(n);
    auto out = run(*c, tc.request);
    ASSERT_TRUE(out.body_ok) << out.text;
    EXPECT_EQ(out.text, tc.answer);
    ++n;
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), n);
    EXPECT_EQ(seen.back().method, tc.method);
    EXPECT_EQ(seen.back().body, tc.body);
    EXPECT_EQ(seen.back().header("X-Marker"), tc.marker);
  }
  EXPECT_EQ(c->connections_opened(), 1U);
}

TEST_F(HttpClientTest, ConcurrentRequestsShareOneClientAndReuseItsConnections) {
  FakeModelServer server;
  Reply r = Reply::json(200, "{}");
  r.delay = milliseconds(50);
  server.on("/", r);
  auto c = client();
  constexpr int kTasks = 16;
  auto wave = [&] {
    std::vector<std::future<Outcome>> done;
    for (int i = 0; i < kTasks; ++i) {
      auto req = Request::get(server.base_url() + "/");
      req.timeout = milliseconds(10000);
      done.push_back(asio::co_spawn(rt_.next_executor(), exchange(*c, req), asio::use_future));
    }
    for (auto& f : done) EXPECT_TRUE(f.get().body_ok);
  };
  wave();
  const std::size_t opened = server.connections();
  ASSERT_GE(opened, 1U);
  // The second wave finds every connection of the first one idle in the pool.
  wave();
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(2 * kTasks));
  EXPECT_EQ(server.connections(), opened);
  EXPECT_EQ(c->connections_opened(), opened);
}

TEST_F(HttpClientTest, ConnectionCapsQueueTransfersInsteadOfFailingThem) {
  struct Case {
    long per_host;
    long total;
    std::size_t cap;
  } cases[] = {{2, 0, 2}, {0, 3, 3}, {4, 2, 2}};
  for (const auto& tc : cases) {
    FakeModelServer server;
    Reply r = Reply::json(200, "{}");
    r.delay = milliseconds(100);
    server.on("/", r);
    ClientOptions options;
    options.max_host_connections = tc.per_host;
    options.max_total_connections = tc.total;
    auto c = client(options);
    constexpr int kTasks = 8;
    std::vector<std::future<Outcome>> done;
    for (int i = 0; i < kTasks; ++i) {
      auto req = Request::get(server.base_url() + "/");
      req.timeout = milliseconds(20000);
      done.push_back(asio::co_spawn(rt_.next_executor(), exchange(*c, req), asio::use_future));
    }
    for (auto& f : done) {
      auto out = f.get();
      EXPECT_TRUE(out.body_ok) << out.text;
    }
    EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kTasks));
    EXPECT_LE(server.peak_connections(), tc.cap) << tc.per_host << "/" << tc.total;
    EXPECT_LE(server.connections(), tc.cap) << tc.per_host << "/" << tc.total;
  }
}

// A transfer belongs to the worker that started it: it completes while every other worker is
// held up, and its coroutine never leaves that thread. A caller on no worker (the main thread's
// own context) is served all the same and resumes at home.
TEST(HttpClientWorkers, ATransferStaysOnTheWorkerThatStartedIt) {
  testing::clear_proxy_environment();
  FakeModelServer server;
  server.on("/", Reply::json(200, R"({"a":1})"));
  constexpr std::size_t kWorkers = 4;
  Runtime rt(kWorkers);
  auto c = Client::create(rt.executor(0));
  ASSERT_TRUE(c.has_value());
  auto on_one_thread = [](Client& client, std::string url) -> asio::awaitable<bool> {
    const auto start = std::this_thread::get_id();
    auto r = co_await client.send(Request::get(url));
    if (!r || std::this_thread::get_id() != start) co_return false;
    auto body = co_await r->bytes();
    co_return body.has_value() && *body == R"({"a":1})" && std::this_thread::get_id() == start;
  };
  const std::string url = server.base_url() + "/";
  for (std::size_t w = 0; w < kWorkers; ++w) {
    SCOPED_TRACE(w);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (std::size_t other = 0; other < kWorkers; ++other) {
      if (other != w) asio::post(rt.executor(other), [released] { released.wait(); });
    }
    auto done = asio::co_spawn(rt.executor(w), on_one_thread(**c, url), asio::use_future);
    // Bounds a hang only: a transfer served by a held worker would never end before the release.
    const bool ended = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(ended) << "the transfer waited for another worker";
    EXPECT_TRUE(done.get());
  }
  EXPECT_TRUE(Runtime::run_here(on_one_thread(**c, url)));
  EXPECT_EQ(server.request_count(), kWorkers + 1);
}

TEST_F(HttpClientTest, HeadersThatWouldBreakTheHeadAreRefused) {
  FakeModelServer server;
  server.on("/", Reply::json(200, "{}"));
  struct Case {
    std::string name;
    std::string value;
    const char* why;
  } cases[] = {
      {"X-Key", "a\r\nX-Injected: 1", "value of header `X-Key` contains CR, LF or NUL"},
      {"X-Key", "a\nb", "value of header `X-Key` contains CR, LF or NUL"},
      {"X-Key", "a\rb", "value of header `X-Key` contains CR, LF or NUL"},
      {"X-Key", std::string("a\0b", 3), "value of header `X-Key` contains CR, LF or NUL"},
      {"X-Bad\r\nName", "v", R"(invalid header name "X-Bad\r\nName")"},
      {"Two Words", "v", R"(invalid header name "Two Words")"},
      {"X:Y", "v", R"(invalid header name "X:Y")"},
      {"", "v", "empty header name"},
  };
  auto c = client();
  const std::string url = server.base_url() + "/";
  for (const auto& tc : cases) {
    auto req = Request::get(url);
    req.header(tc.name, tc.value);
    auto out = run(*c, req);
    EXPECT_FALSE(out.head) << tc.why;
    EXPECT_EQ(out.text, fmt::format("builder error for url ({}): {}", url, tc.why));
  }
  EXPECT_EQ(server.connections(), 0U);
  // Folded text without line breaks is fine.
  auto fine = Request::get(url);
  fine.header("X-Key", "a\tb c");
  EXPECT_TRUE(run(*c, fine).body_ok);
}

TEST_F(HttpClientTest, AnOptionThatDoesNotTakeFailsTheRequestNamingIt) {
  // libcurl refuses any text option longer than its input limit.
  const std::string over_limit(8'000'001, 'X');
  FakeModelServer server;
  server.on("/", Reply::json(200, "{}"));
  const std::string url = server.base_url() + "/";
  struct Case {
    const char* option;
    std::string method;
    std::optional<std::string> proxy;
    // The next plain request of the same client: its handle comes back from the pool fit for
    // use, while a proxy variable is read once for the client's life.
    bool next_ok;
  };
  const std::vector<Case> cases = {
      {"CURLOPT_CUSTOMREQUEST", over_limit, std::nullopt, true},
      {"CURLOPT_PROXY", "GET", over_limit, false},
  };
  const std::string why = curl_easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.option);
    if (tc.proxy) ::setenv("http_proxy", tc.proxy->c_str(), 1);
    auto c = client();
    ::unsetenv("http_proxy");
    auto req = Request::get(url);
    req.method = tc.method;
    const auto out = run(*c, req);
    EXPECT_FALSE(out.head);
    const std::string expected = fmt::format(
        "error sending request for url ({}): failed to set {}: {}", url, tc.option, why);
    EXPECT_EQ(out.text, expected);
    const auto next = run(*c, Request::get(url));
    EXPECT_EQ(next.text, tc.next_ok ? "{}" : expected);
  }
  EXPECT_EQ(server.request_count(), 1U);
}

TEST_F(HttpClientTest, WholeBodyReadsAreBounded) {
  FakeModelServer server;
  const std::string kilo(1000, 'k');
  server.on("/exact", Reply::json(200, kilo));
  server.on("/over", Reply::json(200, kilo + "k"));
  server.on("/over-streamed", Reply::stream({kilo.substr(0, 600), kilo.substr(0, 401)}));
  // Error texts: two-byte characters, so the cut falls inside one.
  std::string long_error;
  while (long_error.size() < 3 * kErrorBodyLimit) long_error += "\xc3\xa9";
  long_error = "x" + long_error;
  server.on("/error", Reply::text(500, long_error));
  server.on("/short-error", Reply::text(404, "no such model"));
  const std::string cut_bytes = long_error.substr(0, kErrorBodyLimit);
  const std::string cut_text = long_error.substr(0, kErrorBodyLimit - 1);

  const std::string too_long =
      "error reading a body from connection: response body exceeds the limit of 1000 bytes";
  struct Case {
    const char* path;
    bool as_text;
    bool ok;
    std::string body;  // or the error
  } cases[] = {
      {"/exact", false, true, kilo},
      {"/over", false, false, too_long},
      {"/over", true, false, too_long},
      {"/over-streamed", false, false, too_long},
      {"/error", false, true, cut_bytes},
      {"/error", true, true, cut_text},
      {"/short-error", true, true, "no such model"},
  };
  auto c = client();
  for (const auto& tc : cases) {
    auto got = rt_.block_on([&]() -> asio::awaitable<Result<std::string>> {
      auto req = Request::get(server.base_url() + tc.path);
      req.body_limit = 1000;
      auto r = co_await c->send(req);
      if (!r) co_return tl::unexpected(r.error());
      Result<std::string> body;
      if (tc.as_text) {
        body = co_await r->text();
      } else {
        body = co_await r->bytes();
      }
      // A later read agrees: the same error, or nothing more after a whole or cut body.
      auto again = co_await r->bytes();
      const bool agrees = body ? again && again->empty() : !again && again.error() == body.error();
      if (!agrees) co_return fail("a second read disagrees");
      co_return body;
    }());
    EXPECT_EQ(got.has_value(), tc.ok) << tc.path;
    const std::string text = got ? *got : got.error().message();
    EXPECT_EQ(text.size(), tc.body.size()) << tc.path;
    EXPECT_TRUE(text == tc.body) << tc.path << ": " << text.substr(0, 200);
  }
}

// Answers each of `connections` connections in turn with raw bytes, then closes it; for replies
// no real server would send.
class RawReplyServer {
 public:
  explicit RawReplyServer(std::string reply, int connections = 1)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        reply_(std::move(reply)),
        connections_(connections) {
    acceptor_.non_blocking(true);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawReplyServer() { thread_.join(); }
  RawReplyServer(const RawReplyServer&) = delete;
  RawReplyServer& operator=(const RawReplyServer&) = delete;
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
  }

  void serve() {
    for (int i = 0; i < connections_; ++i) {
      if (!serve_one()) return;
    }
  }

  // Every wait is bounded: ten seconds for the client to connect and for each read.
  bool serve_one() {
    if (!readable(acceptor_.native_handle())) return false;
    boost::system::error_code ec;
    asio::ip::tcp::socket s(io_);
    acceptor_.accept(s, ec);
    if (ec) return false;
    std::string request;
    std::array<char, 4096> buf{};
    for (int i = 0; i < 64 && request.find("\r\n\r\n") == std::string::npos; ++i) {
      if (!readable(s.native_handle())) return false;
      const auto n = s.read_some(asio::buffer(buf), ec);
      if (ec) return false;
      request.append(buf.data(), n);
    }
    asio::write(s, asio::buffer(reply_), ec);
    s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    return true;
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string reply_;
  int connections_;
  std::thread thread_;
};

// The server closes each connection after a keep-alive answer, while the client holds it idle
// for reuse: the next request notices, and its new connection (often with the same descriptor
// number) is watched afresh.
TEST_F(HttpClientTest, AConnectionClosedWhileIdleIsReplacedByAFreshOne) {
  constexpr int kRounds = 3;
  RawReplyServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", kRounds);
  auto c = client();
  const std::string url = fmt::format("http://127.0.0.1:{}/", server.port());
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    auto req = Request::get(url);
    req.timeout = milliseconds(10000);
    auto out = run(*c, req);
    EXPECT_TRUE(out.body_ok) << out.text;
    EXPECT_EQ(out.text, "ok");
  }
  EXPECT_EQ(c->connections_opened(), static_cast<std::size_t>(kRounds));
}

TEST_F(HttpClientTest, AReplyThatEndsInsideItsHeadStillHasAHead) {
  // No blank line after the headers: libcurl takes the close as the end of a bodiless answer.
  RawReplyServer server("HTTP/1.1 203 Whatever\r\nContent-Type: text/plain\r\nX-Seen: yes\r\n");
  auto c = client();
  auto got = rt_.block_on([&]() -> asio::awaitable<std::string> {
    auto r = co_await c->send(Request::get(fmt::format("http://127.0.0.1:{}/", server.port())));
    if (!r) co_return r.error().message();
    auto body = co_await r->bytes();
    co_return fmt::format("{}|{}|{}|{}", r->status_text(), r->content_type(),
                          r->header("x-seen").value_or("-"), body ? *body : body.error().message());
  }());
  EXPECT_EQ(got, "203 Non Authoritative Information|text/plain|yes|");
}

using HttpClientDeathTest = HttpClientTest;

TEST_F(HttpClientDeathTest, ASecondConcurrentReaderIsAProgrammingError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        FakeModelServer server;
        server.on("/slow", Reply::stream({"a", "b"}, milliseconds(5000)));
        auto c = client();
        auto r = rt_.block_on(c->send(Request::get(server.base_url() + "/slow")));
        if (r) {
          rt_.block_on([&]() -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            co_await (r->next_piece() && r->bytes());
          }());
        }
      },
      "two concurrent readers of one http_client::Response");
}

TEST_F(HttpClientTest, ShutdownEndsOpenTransfersAndLaterSends) {
  FakeModelServer server;
  // Slow pieces: the server notices a closed connection at its next write.
  server.on("/slow", Reply::stream(std::vector<std::string>(100, "x"), milliseconds(100)));
  auto c = client();
  constexpr int kStreams = 5;
  std::vector<Response> open;
  for (int i = 0; i < kStreams; ++i) {
    auto r = rt_.block_on(c->send(Request::get(server.base_url() + "/slow")));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    open.push_back(std::move(*r));
  }
  // One reader is waiting when the client shuts down; the others read afterwards.
  auto waiting = asio::co_spawn(rt_.next_executor(), open[0].bytes(), asio::use_future);
  rt_.block_on(c->shutdown());
  auto first = waiting.get();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "error reading a body from connection: client is shut down");
  for (std::size_t i = 1; i < open.size(); ++i) {
    // Pieces that arrived before the shutdown are still handed out, then the error.
    auto later = rt_.block_on(open[i].bytes());
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().message(), first.error().message());
  }
  const std::string url = server.base_url() + "/slow";
  EXPECT_EQ(run(*c, Request::get(url)).text,
            fmt::format("error sending request for url ({}): client is shut down", url));
  EXPECT_TRUE(server.wait_for_closed(kStreams, milliseconds(10000)));
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kStreams));
  EXPECT_EQ(server.replies_finished(), 0U);
  rt_.block_on(c->shutdown());  // a second one has nothing left to do
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

struct Abandoned {
  int streams;
  int lock_waiters;
};

class DroppedRuntimeTest : public ::testing::TestWithParam<Abandoned> {
 protected:
  void SetUp() override { testing::clear_proxy_environment(); }
};

// Readers waiting on open bodies, and lock waiters queued behind a holder that waits on a body
// itself; then the runtime goes. Every coroutine frame, transfer, socket and the client itself
// must be freed with it (LeakSanitizer checks the rest at exit).
TEST_P(DroppedRuntimeTest, FreesOpenStreamsAndQueuedLockWaiters) {
  const auto [streams, lock_waiters] = GetParam();
  {
    // libcurl's and OpenSSL's one-time set-up stays for the process; take it out of the count.
    Runtime warm(1);
    (void)Client::create(warm.next_executor());
  }
  const std::size_t descriptors_before = open_descriptors();
  auto stream_frames = std::make_shared<int>(0);
  auto lock_frames = std::make_shared<int>(0);
  std::weak_ptr<Client> weak_client;
  {
    FakeModelServer server(FakeModelServer::Options{.threads = 2});
    Reply held = Reply::json(200, "{}");
    held.stall = milliseconds(60000);  // the head, then nothing
    server.on("/held", held);
    std::atomic<int> heads{0};
    std::vector<std::future<void>> tasks;
    {
      Runtime rt(2);
      std::shared_ptr<Client> c;
      ASSERT_NO_FATAL_FAILURE([&] {
        auto made = Client::create(rt.next_executor());
        ASSERT_TRUE(made.has_value());
        c = *made;
      }());
      weak_client = c;
      auto read_held = [](std::shared_ptr<Client> c, std::string url, std::atomic<int>& heads,
                          std::shared_ptr<int>) -> asio::awaitable<void> {
        auto r = co_await c->send(Request::get(url));
        if (!r) co_return;
        ++heads;
        (void)co_await r->next_piece();
      };
      const std::string url = server.base_url() + "/held";
      for (int i = 0; i < streams; ++i) {
        tasks.push_back(asio::co_spawn(rt.next_executor(), read_held(c, url, heads, stream_frames),
                                       asio::use_future));
      }
      for (int i = 0; i < 1000 && heads.load() < streams; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
      }
      ASSERT_EQ(heads.load(), streams);

      auto mutex = std::make_shared<AsyncMutex>();
      if (lock_waiters > 0) {
        auto holder = [](std::shared_ptr<AsyncMutex> m, std::shared_ptr<Client> c, std::string url,
                         std::shared_ptr<int>) -> asio::awaitable<void> {
          auto guard = co_await m->lock();
          auto r = co_await c->send(Request::get(url));
          if (r) (void)co_await r->next_piece();
        };
        auto waiter = [](std::shared_ptr<AsyncMutex> m,
                         std::shared_ptr<int>) -> asio::awaitable<void> {
          auto guard = co_await m->lock();
        };
        tasks.push_back(asio::co_spawn(rt.next_executor(), holder(mutex, c, url, lock_frames),
                                       asio::use_future));
        ASSERT_TRUE(server.wait_for_requests(streams + 1, milliseconds(10000)));
        for (int i = 0; i < lock_waiters; ++i) {
          tasks.push_back(
              asio::co_spawn(rt.next_executor(), waiter(mutex, lock_frames), asio::use_future));
        }
        for (int i = 0; i < 1000 && mutex->waiting() < static_cast<std::size_t>(lock_waiters);
             ++i) {
          std::this_thread::sleep_for(milliseconds(10));
        }
        ASSERT_EQ(mutex->waiting(), static_cast<std::size_t>(lock_waiters));
      }
      // Only the coroutines hold the client and the lock now.
      c.reset();
      mutex.reset();
    }
    EXPECT_TRUE(weak_client.expired());
    EXPECT_EQ(stream_frames.use_count(), 1) << "stream readers left behind";
    EXPECT_EQ(lock_frames.use_count(), 1) << "lock waiters left behind";
    for (auto& t : tasks) EXPECT_EQ(t.wait_for(milliseconds(0)), std::future_status::ready);
  }
  EXPECT_EQ(open_descriptors(), descriptors_before);
}

INSTANTIATE_TEST_SUITE_P(Abandoned, DroppedRuntimeTest,
                         ::testing::Values(Abandoned{200, 0}, Abandoned{200, 50}),
                         [](const auto& info) {
                           return fmt::format("Streams{}LockWaiters{}", info.param.streams,
                                              info.param.lock_waiters);
                         });

std::string subject_hash(const std::string& pem_file) {
  FILE* f = std::fopen(pem_file.c_str(), "r");
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  auto hash = X509_subject_name_hash(cert);
  X509_free(cert);
  return fmt::format("{:08x}.0", hash);
}

TEST_F(HttpClientTest, TlsTrustsTheCertificateVariables) {
  FakeModelServer server(FakeModelServer::Options{.tls = true});
  server.serve_models({"m"});
  const std::string url = server.base_url() + "/v1/models";
  {
    auto out = run(*client(), Request::get(url));  // system roots only
    EXPECT_FALSE(out.head);
  }
  ::setenv("SSL_CERT_FILE", server.cert_file().c_str(), 1);
  {
    auto out = run(*client(), Request::get(url));
    EXPECT_TRUE(out.body_ok) << out.text;
    EXPECT_THAT(out.text, HasSubstr("\"m\""));
  }
  ::unsetenv("SSL_CERT_FILE");
  testing::TempDir dir;
  std::filesystem::copy_file(server.cert_file(), dir / subject_hash(server.cert_file()));
  ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  {
    auto out = run(*client(), Request::get(url));
    EXPECT_TRUE(out.body_ok) << out.text;
  }
}

TEST_F(HttpClientTest, ProxyVariablesAreReadOnceAtConstruction) {
  FakeModelServer proxy;  // answers absolute-form targets like a forwarding proxy
  proxy.on("/v1/models", Reply::json(200, R"({"via":"proxy"})"));
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) {
    testing::clear_proxy_environment();
    ::setenv(name, proxy.base_url().c_str(), 1);
    auto c = client();
    testing::clear_proxy_environment();  // read once: later changes do not matter
    auto out = run(*c, Request::get("http://model.invalid/v1/models"));
    EXPECT_TRUE(out.body_ok) << name << ": " << out.text;
  }
  auto recs = proxy.requests();
  ASSERT_EQ(recs.size(), std::size(names));
  EXPECT_EQ(recs[0].target, "http://model.invalid/v1/models");

  // no_proxy sends matching hosts direct.
  FakeModelServer direct;
  direct.on("/v1/models", Reply::json(200, R"({"via":"direct"})"));
  for (const char* no_proxy : {"no_proxy", "NO_PROXY"}) {
    testing::clear_proxy_environment();
    ::setenv("http_proxy", proxy.base_url().c_str(), 1);
    ::setenv(no_proxy, "127.0.0.1", 1);
    auto out = run(*client(), Request::get(direct.base_url() + "/v1/models"));
    EXPECT_EQ(out.text, R"({"via":"direct"})") << no_proxy;
  }
  EXPECT_EQ(proxy.request_count(), std::size(names));
}

TEST_F(HttpClientTest, HttpsGoesThroughTheHttpsProxyOnly) {
  FakeModelServer target(FakeModelServer::Options{.tls = true});
  target.serve_models({"tunnelled"});
  FakeModelServer proxy;
  testing::RefusingPort refusing;
  const std::string dead = fmt::format("http://127.0.0.1:{}", refusing.port());
  const std::string url = target.base_url() + "/v1/models";
  struct Case {
    const char* variable;
    bool via_proxy;
  } cases[] = {
      {"https_proxy", true}, {"HTTPS_PROXY", true}, {"ALL_PROXY", true}, {"http_proxy", false}};
  std::size_t tunnels = 0;
  for (const auto& tc : cases) {
    testing::clear_proxy_environment();
    ::setenv("SSL_CERT_FILE", target.cert_file().c_str(), 1);
    // An http proxy must not catch https traffic, so point it at nothing.
    ::setenv(tc.variable, tc.via_proxy ? proxy.base_url().c_str() : dead.c_str(), 1);
    auto out = run(*client(), Request::get(url));
    EXPECT_TRUE(out.body_ok) << tc.variable << ": " << out.text;
    EXPECT_THAT(out.text, HasSubstr("tunnelled"));
    tunnels += tc.via_proxy ? 1 : 0;
    EXPECT_EQ(proxy.request_count(), tunnels) << tc.variable;
  }
  auto recs = proxy.requests();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs[0].method, "CONNECT");
  EXPECT_EQ(recs[0].target, fmt::format("127.0.0.1:{}", target.port()));
}

int signals_seen = 0;
extern "C" void count_signal(int) { ++signals_seen; }

TEST_F(HttpClientTest, RaisesNoSignals) {
  struct sigaction sa = {};
  struct sigaction old_pipe = {}, old_alarm = {};
  sa.sa_handler = count_signal;
  sigaction(SIGPIPE, &sa, &old_pipe);
  sigaction(SIGALRM, &sa, &old_alarm);
  FakeModelServer server;
  server.on("/reset", Reply::reset());
  Reply slow = Reply::json(200, "{}");
  slow.delay = milliseconds(2000);
  server.on("/slow", slow);
  auto c = client();
  auto req = Request::post(server.base_url() + "/reset");
  req.body = std::string(1 << 20, 'b');
  run(*c, req);
  auto timed = Request::get(server.base_url() + "/slow");
  timed.timeout = milliseconds(100);
  run(*c, timed);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGALRM, &old_alarm, nullptr);
  EXPECT_EQ(signals_seen, 0);
}

}  // namespace
}  // namespace tessaly::http_client
