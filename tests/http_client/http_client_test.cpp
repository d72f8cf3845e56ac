#include "http_client/http_client.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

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
    auto c = Client::create(rt_.executor(), options);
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

TEST_F(HttpClientTest, ASlowReaderPausesTheTransfer) {
  FakeModelServer server;
  // Far more than the socket buffers hold, so the server can finish only if the client takes it.
  const std::size_t size = 64U << 20;
  Reply big = Reply::text(200, std::string(size, 'x'));
  server.on("/big", big);
  auto c = client();
  auto r = rt_.block_on(c->send(Request::get(server.base_url() + "/big")));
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

TEST_F(HttpClientTest, ConcurrentRequestsShareOneClient) {
  FakeModelServer server;
  Reply r = Reply::json(200, "{}");
  r.delay = milliseconds(50);
  server.on("/", r);
  auto c = client();
  constexpr int kTasks = 16;
  std::vector<std::future<Outcome>> done;
  for (int i = 0; i < kTasks; ++i) {
    auto req = Request::get(server.base_url() + "/");
    req.timeout = milliseconds(10000);
    done.push_back(asio::co_spawn(rt_.context(), exchange(*c, req), asio::use_future));
  }
  for (auto& f : done) EXPECT_TRUE(f.get().body_ok);
  EXPECT_EQ(server.request_count(), static_cast<std::size_t>(kTasks));
  EXPECT_LE(server.connections(), static_cast<std::size_t>(kTasks));
}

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
