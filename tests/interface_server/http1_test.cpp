// The router table over HTTP/1.1 and HTTP/2, and the rules of each transport, over real
// loopback sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "common/runtime.h"
#include "h2_client.h"
#include "interface/server/server.h"
#include "server_fixture.h"

namespace tessaly::interface::server::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

// The value of an answer's header, empty when it has none.
std::string header_of(const Seen& seen, std::string_view name) {
  // Returns the first header whose name equals `name` exactly. The comparison is case-sensitive,
  // so callers pass names in the case the answer uses.
  const auto it = std::find_if(seen.headers.begin(), seen.headers.end(),
                               [name](const Header& h) { return h.name == name; });
  return it == seen.headers.end() ? std::string() : it->value;
}

// Starts the real server on a free loopback port with a two-worker runtime and blocks until it
// listens. The destructor stops it. /echo/stream is added next to the shared test routes. Its
// producer reports through `producer_sent_` how many events it got out, which lets tests tell a
// client that left from a stream that ended.
class Http1Test : public ::testing::Test {
 protected:
  // `timeout` stands for the head and the body-progress time-outs.
  explicit Http1Test(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // Filled by `on_listening` once the port is bound. The constructor waits on its future, so no
    // test connects before the server accepts. Port 0 lets the system pick a free port.
    std::promise<tcp::endpoint> bound;
    ServerOptions options;
    options.endpoint = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    options.connection.head_timeout = timeout;
    options.connection.body_progress_timeout = timeout;
    options.executor_for = [this] { return asio::any_io_executor(runtime_.next_executor()); };
    options.on_listening = [&bound](const tcp::endpoint& e) { bound.set_value(e); };
    options.extra_routes = [this](Router& r) {
      add_test_routes(r);
      // Sends `count` events, then the end; reports how many sends succeeded. "slow" sends
      // three events, each after a pause longer than the short head time-out; "quiet" two,
      // each after a long pause.
      r.add(Method::kGet, "/echo/stream", Cors::kCovered,
            [this](AppState, Request request) -> asio::awaitable<Response> {
              // Queries are compared whole: "slow", "quiet", "held" and "many" change the stream,
              // and any other query, or none, gives five events with no pause.
              const bool slow = request.query() == "slow";
              const bool quiet = request.query() == "quiet";
              // "held": the answer comes once the producer waits on the full channel.
              const bool held = request.query() == "held";
              const std::size_t count = request.query() == "many" || held ? 100000
                                        : slow                            ? 3
                                        : quiet                           ? 2
                                                                          : 5;
              const auto pause = slow    ? kSlowPause
                                 : quiet ? kQuietPause
                                         : std::chrono::milliseconds(0);
              // The bounded channel is what pushes back on the producer: once it holds
              // `kEventChannelCapacity` events, the next send waits until the answer's writer
              // takes one, or fails when the stream is dropped.
              auto channel = std::make_shared<EventChannel>(co_await asio::this_coro::executor,
                                                            kEventChannelCapacity);
              // Counts sends started, including one that is still waiting, so the "held" branch
              // can see when the producer is blocked.
              auto attempts = std::make_shared<std::size_t>(0);
              // The producer runs detached on the channel's executor; its completion handler drops
              // any exception. The promise takes one value, so only the first producer of a test
              // is reported.
              asio::co_spawn(
                  channel->get_executor(),
                  [](std::shared_ptr<EventChannel> ch, std::size_t n,
                     std::chrono::milliseconds wait, std::shared_ptr<std::size_t> tried,
                     std::promise<std::size_t>* sent) -> asio::awaitable<void> {
                    std::size_t ok = 0;
                    asio::steady_timer timer(ch->get_executor());
                    // Each event is `data: N\n\n` with N counting from 0. A failed send (an `ec`
                    // set) stops the loop, leaving `ok` at the number of events that went out.
                    for (; ok < n; ++ok) {
                      if (wait.count() > 0) {
                        timer.expires_after(wait);
                        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                      }
                      ++*tried;
                      auto [ec] = co_await ch->async_send({}, fmt::format("data: {}\n\n", ok),
                                                          asio::as_tuple(asio::use_awaitable));
                      if (ec) break;
                    }
                    // The empty string marks the end of the stream and is sent only when every
                    // event got through. A stream cut short therefore never looks finished to its
                    // reader.
                    if (ok == n)
                      co_await ch->async_send({}, std::string(),
                                              asio::as_tuple(asio::use_awaitable));
                    // Reports `ok`: 5 for a default stream read to its end, fewer than 100000 when
                    // a "many" client leaves, and exactly `kEventChannelCapacity` when a held
                    // producer's waiting send fails.
                    sent->set_value(ok);
                  }(channel, count, pause, attempts, &producer_sent_),
                  [](std::exception_ptr) {});
              // The producer runs on this worker: yielding lets it fill the channel.
              const auto here = co_await asio::this_coro::executor;
              // Because `attempts` is counted before each send, passing the capacity means that
              // many sends have succeeded and one more has started and waits on the full channel.
              // Only then is the answer's head returned. The 100000 turns bound the loop if the
              // producer never gets that far.
              for (int i = 0; held && i < 100000 && *attempts <= kEventChannelCapacity; ++i) {
                co_await asio::post(here, asio::use_awaitable);
              }
              Response response;
              response.headers = {{"content-type", "text/event-stream"},
                                  {"cache-control", "no-cache"}};
              // The head is returned at once; the events follow from the channel as the producer
              // sends them.
              response.body = EventStream{channel};
              co_return response;
            });
    };
    // Runs the server task on a strand, with a cancellation slot that `stop_server` emits on. The
    // completion handler fulfils `server_ended_` whatever the outcome, so the destructor's wait
    // always ends.
    asio::co_spawn(server_strand_, start_server(fixture_.state, options),
                   asio::bind_cancellation_slot(
                       server_cancel_.slot(),
                       [this](std::exception_ptr, Result<void>) { server_ended_.set_value(); }));
    endpoint_ = bound.get_future().get();
  }

  // A blocking connect. `client_io_` is never run: the test's synchronous socket calls do not need
  // it to be.
  tcp::socket connect() {
    tcp::socket socket(client_io_);
    socket.connect(endpoint_);
    return socket;
  }

  // Always adds `host: t`. A POST with no body still gets `content-length: 0`, so its end is
  // known, while a bodiless GET gets no length header at all.
  static std::string raw_request(const Case& c) {
    std::string out = c.method + " " + c.target + " HTTP/1.1\r\nhost: t\r\n";
    for (const auto& h : c.headers) out += h.name + ": " + h.value + "\r\n";
    if (!c.body.empty() || c.method == "POST") {
      out += "content-length: " + std::to_string(c.body.size()) + "\r\n";
    }
    return out + "\r\n" + c.body;
  }

  // Reads one answer; HEAD answers carry no body whatever their length says.
  static Seen read_answer(tcp::socket& socket, beast::flat_buffer& buffer, bool head = false) {
    http::response_parser<http::string_body> parser;
    // A limit of 8 MiB lets the parser read every answer the tests expect. On any read error a
    // default `Seen` comes back, and tests see that as status 0.
    parser.body_limit(8 * 1024 * 1024);
    // `skip(true)` tells the parser that no body follows the head, whatever content-length it
    // announces, as for a HEAD answer.
    if (head) parser.skip(true);
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    Seen seen;
    if (ec) return seen;
    seen.status = static_cast<int>(parser.get().result_int());
    for (const auto& f : parser.get()) {
      seen.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    }
    seen.body = parser.get().body();
    return seen;
  }

  // Reads until the server closes; true when it did (and no more bytes came). A server that
  // stays quiet for 20 s counts as not closing.
  static bool closed_by_server(tcp::socket& socket, beast::flat_buffer&) {
    // A single read after waiting up to 20 s. It is true only for end of stream or a reset; if
    // answer bytes arrive instead, the read succeeds and the result is false.
    if (!readable_within(socket, kQuietBound)) return false;
    beast::error_code ec;
    std::array<char, 256> sink{};
    socket.read_some(asio::buffer(sink), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  // Reads and drops what the server sends until it closes; true when it did.
  static bool closed_after_reading(tcp::socket& socket) {
    // Drains the socket in 4 KiB reads, each allowed 20 s to arrive, for at most 1000 reads. Only
    // end of stream or a reset counts as closed; a quiet socket, another error or the read budget
    // running out gives false.
    std::array<char, 4096> sink{};
    for (int i = 0; i < 1000 && readable_within(socket, kQuietBound); ++i) {
      beast::error_code ec;
      socket.read_some(asio::buffer(sink), ec);
      if (ec) return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
    return false;
  }

  // `kSlowPause` (300 ms) is longer than the 200 ms head time-out of `Http1TimeoutTest`, so each
  // "slow" event comes after a pause the head time-out would not allow. `kQuietPause` keeps a
  // "quiet" stream waiting long enough to stop the server mid-stream.
  static constexpr std::chrono::seconds kQuietBound{20};
  static constexpr std::chrono::milliseconds kSlowPause{300};
  static constexpr std::chrono::milliseconds kQuietPause{1500};

  // Every test ends with the server and its connections ended.
  ~Http1Test() override { stop_server(); }

  // Cancels the server task (on its strand) and waits until it has ended.
  void stop_server() {
    // This runs at most once, whether a test calls it or the destructor does. A second emit is
    // avoided, and so is a second `get_future` on `server_ended_`, which would throw.
    if (std::exchange(stopped_, true)) return;
    // Emitted on the server's strand because an asio cancellation signal must not be emitted
    // concurrently with the task it is attached to.
    asio::post(server_strand_, [this] { server_cancel_.emit(asio::cancellation_type::terminal); });
    server_ended_.get_future().get();
  }

  // The producer holds a raw pointer to this promise. Declared first, it is destroyed after
  // `runtime_`, whose workers run the producer.
  std::promise<std::size_t> producer_sent_;
  asio::io_context client_io_;
  Runtime runtime_{2};
  asio::strand<asio::io_context::executor_type> server_strand_{runtime_.next_executor()};
  // The server has ended before these go (its handler holds a strand of the runtime).
  asio::cancellation_signal server_cancel_;
  std::promise<void> server_ended_;
  bool stopped_ = false;
  // Declared after `runtime_`, so the runtime already exists when the fixture asks it for an
  // executor.
  ServerFixture fixture_{runtime_.next_executor()};
  tcp::endpoint endpoint_;
};

// Every routing case goes over a single kept-alive connection, and every answer, HEAD included,
// must carry content-length. A 413 case leaves its body unread, so the server drops the connection
// and the loop opens a new one with an empty buffer.
TEST_F(Http1Test, TableOverOneKeptAliveConnection) {
  auto socket = connect();
  beast::flat_buffer buffer;
  for (const auto& c : routing_cases()) {
    beast::error_code ec;
    asio::write(socket, asio::buffer(raw_request(c)), ec);
    const Seen seen = read_answer(socket, buffer, c.method == "HEAD");
    expect_seen(c, seen);
    const std::string* length = nullptr;
    for (const auto& h : seen.headers) {
      if (h.name == "content-length") length = &h.value;
    }
    ASSERT_NE(length, nullptr) << c.name;
    if (c.expected.status == 413) {
      // The unread body is dropped with the connection.
      EXPECT_TRUE(closed_by_server(socket, buffer));
      socket = connect();
      buffer.clear();
    }
  }
}

// A target in absolute form, as a proxy sends it, is routed by its path and query.
TEST_F(Http1Test, AbsoluteFormTargetsAreRoutedByTheirPath) {
  // Paths and queries are taken from absolute-form targets. An upper-case scheme and a missing
  // path still reach "/", whose page body is not compared.
  auto socket = connect();
  beast::flat_buffer buffer;
  const struct {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"http://t/echo/history?session_id=abs", 200, R"({"limit":50,"session_id":"abs"})"},
      {"HTTPS://t:5001?x", 200, nullptr},  // the page at "/"
      {"http://t:5001/nothing", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    asio::write(socket, asio::buffer(fmt::format("GET {} HTTP/1.1\r\nhost: t\r\n\r\n", c.target)));
    const Seen seen = read_answer(socket, buffer);
    EXPECT_EQ(seen.status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(seen.body, c.body);
    }
  }
  EXPECT_EQ(origin_form("https://t:1?q"), "/?q");
  EXPECT_EQ(origin_form("/a://b"), "/a://b");
  EXPECT_EQ(origin_form("1x://t/p"), "1x://t/p");
  EXPECT_EQ(origin_form("*"), "*");
}

// All three requests go out in one write. The same buffer is kept across reads because a read may
// take in bytes of the next answer, which would be lost with a new buffer. The 404 in the middle
// must not disturb the order.
TEST_F(Http1Test, PipelinedRequestsAreAnsweredInOrder) {
  auto socket = connect();
  std::string both;
  for (const char* path :
       {"/echo/history?session_id=first", "/nothing", "/echo/history?session_id=third"}) {
    both += std::string("GET ") + path + " HTTP/1.1\r\nhost: t\r\n\r\n";
  }
  asio::write(socket, asio::buffer(both));
  beast::flat_buffer buffer;
  EXPECT_EQ(read_answer(socket, buffer).body, R"({"limit":50,"session_id":"first"})");
  EXPECT_EQ(read_answer(socket, buffer).status, 404);
  EXPECT_EQ(read_answer(socket, buffer).body, R"({"limit":50,"session_id":"third"})");
}

// HTTP/1.0 closes after each answer unless the client asks to keep the connection, and then the
// answer confirms it, without which the client would close it anyway.
TEST_F(Http1Test, Http10KeepsAliveOnlyWhenAskedAndSaysSo) {
  // Two keep-alive requests must each be answered with `connection: keep-alive` on the same
  // socket. The third asks for nothing, so it is answered with `connection: close`, and then the
  // server closes.
  auto socket = connect();
  beast::flat_buffer buffer;
  for (int i = 0; i < 2; ++i) {
    asio::write(socket, asio::buffer(std::string("GET /echo/history?session_id=k HTTP/1.0\r\n"
                                                 "connection: keep-alive\r\n\r\n")));
    const Seen seen = read_answer(socket, buffer);
    EXPECT_EQ(seen.body, R"({"limit":50,"session_id":"k"})");
    EXPECT_EQ(header_of(seen, "connection"), "keep-alive");
  }
  asio::write(socket, asio::buffer(std::string("GET /echo/history?session_id=c HTTP/1.0\r\n\r\n")));
  const Seen last = read_answer(socket, buffer);
  EXPECT_EQ(last.body, R"({"limit":50,"session_id":"c"})");
  EXPECT_EQ(header_of(last, "connection"), "close");
  EXPECT_TRUE(closed_by_server(socket, buffer));
}

TEST_F(Http1Test, ChunkedBodiesAndTheirLimit) {
  auto socket = connect();
  beast::flat_buffer buffer;
  const std::string head =
      "POST /echo/chat HTTP/1.1\r\nhost: t\r\ncontent-type: application/json\r\n"
      "transfer-encoding: chunked\r\n\r\n";
  // Chunk sizes 5, 8 and 2 split `{"message":"a"}` mid-word. The echo shows the reassembled body
  // with the members it did not give set to null.
  asio::write(socket,
              asio::buffer(head + "5\r\n{\"mes\r\n8\r\nsage\":\"a\r\n2\r\n\"}\r\n0\r\n\r\n"));
  EXPECT_EQ(read_answer(socket, buffer).body,
            R"({"message":"a","model":null,"session_id":null,"task_type":null})");
  // Past the limit the answer comes while the client is still sending.
  asio::write(socket, asio::buffer(head));
  // `{:x}` writes the size in hex, so 1 << 20 gives a size line of "100000" before 1 MiB of
  // spaces. Write errors end the loop because the server may answer and close before all three
  // chunks are sent.
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 1 << 20, std::string(1 << 20, ' '));
  for (int i = 0; i < 3; ++i) {
    beast::error_code ec;
    asio::write(socket, asio::buffer(chunk), ec);
    if (ec) break;
  }
  const Seen seen = read_answer(socket, buffer);
  EXPECT_EQ(seen.status, 413);
  EXPECT_EQ(seen.body, "Failed to buffer the request body: length limit exceeded");
}

// A chunked body that is only its last chunk, its end arriving in pieces: the parser reads it
// (an empty body, refused by the decoding) and the connection goes on.
TEST_F(Http1Test, AnEmptyChunkedBodyThatArrivesInPiecesIsRead) {
  auto socket = connect();
  // With no Nagle delay each small write leaves as its own segment, so the final CR and LF of the
  // last chunk reach the server in separate reads.
  socket.set_option(tcp::no_delay(true));
  beast::flat_buffer buffer;
  asio::write(socket,
              asio::buffer(std::string(
                  "POST /echo/chat HTTP/1.1\r\nhost: t\r\ncontent-type: application/json\r\n"
                  "transfer-encoding: chunked\r\n\r\n0\r\n")));
  for (const char* piece : {"\r", "\n"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    asio::write(socket, asio::buffer(std::string(piece)));
  }
  EXPECT_EQ(read_answer(socket, buffer).status, 400);
  asio::write(socket, asio::buffer(std::string("GET /nothing HTTP/1.1\r\nhost: t\r\n\r\n")));
  EXPECT_EQ(read_answer(socket, buffer).status, 404);
}

// A body that can pass gets the interim 100 first, then its answer once it is sent. In the loop, a
// head without content-type and a head declaring 2097153 bytes are both refused at once, with no
// 100 and no body read, and the server closes.
TEST_F(Http1Test, ExpectContinueOnlyForBodiesThatCanPass) {
  beast::flat_buffer buffer;
  {
    auto socket = connect();
    asio::write(socket,
                asio::buffer(std::string(
                    "POST /echo/chat HTTP/1.1\r\nhost: t\r\ncontent-type: application/json\r\n"
                    "expect: 100-continue\r\ncontent-length: 15\r\n\r\n")));
    const Seen interim = read_answer(socket, buffer);
    EXPECT_EQ(interim.status, 100);
    asio::write(socket, asio::buffer(std::string(R"({"message":"c"})")));
    EXPECT_EQ(read_answer(socket, buffer).status, 200);
  }
  for (const std::string& head :
       {std::string("POST /echo/chat HTTP/1.1\r\nhost: t\r\nexpect: 100-continue\r\n"
                    "content-length: 15\r\n\r\n"),
        std::string("POST /echo/chat HTTP/1.1\r\nhost: t\r\ncontent-type: application/json\r\n"
                    "expect: 100-continue\r\ncontent-length: 2097153\r\n\r\n")}) {
    // Cleared because the buffer may hold leftovers from the previous connection.
    buffer.clear();
    auto socket = connect();
    asio::write(socket, asio::buffer(head));
    const Seen seen = read_answer(socket, buffer);
    EXPECT_TRUE(seen.status == 415 || seen.status == 413) << seen.status;
    EXPECT_TRUE(closed_by_server(socket, buffer));
  }
}

// An h2c upgrade request is answered as ordinary HTTP/1.1. Only the start of the health body is
// compared, because the rest carries the uptime.
TEST_F(Http1Test, UpgradeToH2cIsIgnored) {
  auto socket = connect();
  asio::write(socket,
              asio::buffer(std::string(
                  "GET /health HTTP/1.1\r\nhost: t\r\nconnection: Upgrade, HTTP2-Settings\r\n"
                  "upgrade: h2c\r\nhttp2-settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n\r\n")));
  beast::flat_buffer buffer;
  const Seen seen = read_answer(socket, buffer);
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.body.substr(0, 14), R"({"status":"ok")");
}

TEST_F(Http1Test, OversizedHeadIs431) {
  auto socket = connect();
  // A header value of 70 KiB makes the head larger than the server accepts. It answers 431 and
  // closes without reading the rest.
  asio::write(socket, asio::buffer("GET /health HTTP/1.1\r\nx-big: " + std::string(70 * 1024, 'a') +
                                   "\r\n\r\n"));
  beast::flat_buffer buffer;
  EXPECT_EQ(read_answer(socket, buffer).status, 431);
  EXPECT_TRUE(closed_by_server(socket, buffer));
}

// Five events sent and the end marker reached (`producer_sent_` is 5) show the stream ended
// normally. Chunked encoding is what lets the same connection take the next request.
TEST_F(Http1Test, EventStreamIsChunkedPerEvent) {
  auto socket = connect();
  asio::write(socket, asio::buffer(std::string("GET /echo/stream HTTP/1.1\r\nhost: t\r\n\r\n")));
  beast::flat_buffer buffer;
  const Seen seen = read_answer(socket, buffer);
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.body, "data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\n");
  bool chunked = false;
  for (const auto& h : seen.headers)
    chunked = chunked || (h.name == "transfer-encoding" && h.value == "chunked");
  EXPECT_TRUE(chunked);
  EXPECT_EQ(producer_sent_.get_future().get(), 5u);
  // The connection stays open for the next request.
  asio::write(socket, asio::buffer(std::string("GET /health HTTP/1.1\r\nhost: t\r\n\r\n")));
  EXPECT_EQ(read_answer(socket, buffer).status, 200);
}

// HTTP/1.0 knows no chunks: the events go out bare and the close ends the answer.
TEST_F(Http1Test, EventStreamToAnHttp10ClientEndsWithTheClose) {
  auto socket = connect();
  asio::write(socket, asio::buffer(std::string("GET /echo/stream HTTP/1.0\r\n\r\n")));
  std::string raw;
  std::array<char, 4096> piece{};
  beast::error_code ec;
  // Reads until end of stream, within 1000 reads of 20 s each. With neither a length nor chunks,
  // only the close tells the client where the answer ends.
  for (int i = 0; i < 1000 && !ec && readable_within(socket, kQuietBound); ++i) {
    raw.append(piece.data(), socket.read_some(asio::buffer(piece), ec));
  }
  EXPECT_EQ(ec, asio::error::eof);
  const auto head_end = raw.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << raw;
  const std::string head = raw.substr(0, head_end);
  // The status line carries the request's version, 1.0.
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(head, ::testing::Not(::testing::HasSubstr("transfer-encoding")));
  EXPECT_THAT(head, ::testing::Not(::testing::HasSubstr("content-length")));
  EXPECT_EQ(raw.substr(head_end + 4), "data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\n");
  EXPECT_EQ(producer_sent_.get_future().get(), 5u);
}

// A HEAD answer drops the event stream, even one whose producer already waits on the full
// channel: over both protocols, that producer's send fails.
TEST_F(Http1Test, HeadOfAnEventStreamEndsAProducerThatWaits) {
  // "held" makes the server send the head only once the producer waits on the full channel. A HEAD
  // answer never reads that channel, so the only way the producer can stop at
  // `kEventChannelCapacity` is for its waiting send to fail.
  auto socket = connect();
  asio::write(socket,
              asio::buffer(std::string("HEAD /echo/stream?held HTTP/1.1\r\nhost: t\r\n\r\n")));
  beast::flat_buffer buffer;
  EXPECT_EQ(read_answer(socket, buffer, true).status, 200);
  auto sent = producer_sent_.get_future();
  ASSERT_EQ(sent.wait_for(kQuietBound), std::future_status::ready);
  EXPECT_EQ(sent.get(), kEventChannelCapacity);
}

// After the first bytes arrive, the socket closes at the end of the block. The producer keeps
// going until the channel is full, and its waiting send then fails once the server finds the
// client gone.
TEST_F(Http1Test, ClientThatLeavesMakesTheProducersSendFail) {
  {
    auto socket = connect();
    asio::write(socket,
                asio::buffer(std::string("GET /echo/stream?many HTTP/1.1\r\nhost: t\r\n\r\n")));
    std::array<char, 64> first{};
    socket.read_some(asio::buffer(first));
  }
  // The producer is held back by the bounded channel and then refused.
  EXPECT_LT(producer_sent_.get_future().get(), 100000u);
}

// One connection is stopped mid-head and another mid-body, both under the default 30 s time-outs.
// Because `closed_by_server` waits at most 20 s, a close seen in time shows cancellation by the
// server rather than a time-out.
TEST_F(Http1Test, ServerEndsOnlyAfterItsConnections) {
  auto socket = connect();
  // Half a head: the connection waits for the rest far longer than the client does.
  asio::write(socket, asio::buffer(std::string("GET /health HTTP/1.1\r\nhost")));
  const timeval bound{20, 0};
  ASSERT_EQ(::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
  // Half a body, sent once the interim answer shows that the body is being read.
  auto reading_body = connect();
  asio::write(reading_body,
              asio::buffer(std::string(
                  "POST /echo/chat HTTP/1.1\r\nhost: t\r\ncontent-type: application/json\r\n"
                  "expect: 100-continue\r\ncontent-length: 100\r\n\r\n")));
  beast::flat_buffer interim;
  // Waiting for the 100 shows the server is reading the body before ten of its hundred bytes are
  // sent.
  ASSERT_EQ(read_answer(reading_body, interim).status, 100);
  asio::write(reading_body, asio::buffer(std::string("{\"message\"")));
  stop_server();
  // The connections were cancelled with the server: closed, not left to their time-outs.
  beast::flat_buffer buffer;
  EXPECT_TRUE(closed_by_server(socket, buffer));
  // This reads past whatever the server may still send before the close, rather than failing on
  // the first byte.
  EXPECT_TRUE(closed_after_reading(reading_body));
}

// A stream waiting for its next event ends with the server: its producer's next send fails
// instead of reaching a reader that is still there.
TEST_F(Http1Test, ServerThatEndsEndsAStreamWaitingForItsNextEvent) {
  // A "quiet" stream has two events with 1.5 s before each. Once "data: 0" has arrived, the server
  // is stopped during the pause before the second event, so the producer reports 1.
  auto socket = connect();
  asio::write(socket,
              asio::buffer(std::string("GET /echo/stream?quiet HTTP/1.1\r\nhost: t\r\n\r\n")));
  std::string seen;
  std::array<char, 256> chunk{};
  for (int i = 0; i < 100 && seen.find("data: 0") == std::string::npos; ++i) {
    seen.append(chunk.data(), socket.read_some(asio::buffer(chunk)));
  }
  stop_server();
  EXPECT_TRUE(closed_after_reading(socket));
  EXPECT_EQ(producer_sent_.get_future().get(), 1u);
}

// Malformed requests are answered 400 before the close; empty lines before a request line are
// skipped.
TEST_F(Http1Test, StrictnessOfRequestHeads) {
  // `health` is a complete valid request, used as the good half of several cases.
  const std::string health = "GET /health HTTP/1.1\r\nhost: t\r\n\r\n";
  const struct {
    const char* name;
    std::vector<std::string> pieces;  // written one by one, a moment apart
    std::vector<int> statuses;
    bool closes;  // else the connection serves another request
  } cases[] = {
      {"not a request line", {"GARBAGE\r\n\r\n"}, {400}, true},
      {"a bad version", {"GET /health HTTP/9.9\r\nhost: t\r\n\r\n"}, {400}, true},
      {"a field without a colon",
       {"GET /health HTTP/1.1\r\nhost: t\r\nno colon\r\n\r\n"},
       {400},
       true},
      {"a bare line feed", {"GET /health HTTP/1.1\nhost: t\n\n"}, {400}, true},
      {"two lengths",
       {"POST /echo/chat HTTP/1.1\r\nhost: t\r\ncontent-length: 1\r\n"
        "content-length: 2\r\n\r\nab"},
       {400},
       true},
      {"a malformed second request",
       {health + "GET / HTTP/1.1\r\nhost t\r\n\r\n"},
       {200, 400},
       true},
      {"HTTP/1.1 without host", {"GET /health HTTP/1.1\r\n\r\n"}, {400}, true},
      {"HTTP/1.1 with two host lines",
       {"GET /health HTTP/1.1\r\nhost: t\r\nhost: u\r\n\r\n"},
       {400},
       true},
      {"HTTP/1.0 without host",
       {"GET /echo/history?session_id=h HTTP/1.0\r\nconnection: keep-alive\r\n\r\n"},
       {200},
       false},
      {"an empty line first", {"\r\n" + health}, {200}, false},
      {"empty lines between requests", {health + "\r\n\r\n" + health}, {200, 200}, false},
      {"an empty line in pieces", {"\r", "\n", "\r\n", health}, {200}, false},
  };
  // Each case gets its own connection. With no Nagle delay and a 50 ms gap between pieces (none
  // before the first), pieces reach the server separately. Write errors are ignored because the
  // server may close before everything is sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = connect();
    socket.set_option(tcp::no_delay(true));
    beast::error_code ec;
    for (const auto& piece : c.pieces) {
      if (&piece != &c.pieces.front()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      asio::write(socket, asio::buffer(piece), ec);
    }
    beast::flat_buffer buffer;
    for (const int status : c.statuses) {
      const Seen seen = read_answer(socket, buffer);
      EXPECT_EQ(seen.status, status);
      // Every 400 must announce the close that follows it.
      if (status == 400) {
        EXPECT_EQ(header_of(seen, "connection"), "close");
      }
    }
    // A case that keeps the connection must still answer a further request, here with a 404.
    if (c.closes) {
      EXPECT_TRUE(closed_by_server(socket, buffer));
    } else {
      asio::write(socket, asio::buffer(std::string("GET /nothing HTTP/1.1\r\nhost: t\r\n\r\n")),
                  ec);
      EXPECT_EQ(read_answer(socket, buffer).status, 404);
    }
  }
}

// The server's sockets in this process, the listener and the accepted ones: those whose local
// address is the listening one.
std::vector<int> server_sockets(const tcp::endpoint& listening) {
  // Every open descriptor is tried. Those that are not sockets, or not IPv4, fail `getsockname` or
  // the family check and are skipped. Accepted sockets share the listener's local address and
  // port, while the client's socket has its own local port, so only server-side sockets match.
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        local.sin_family != AF_INET) {
      continue;
    }
    if (ntohs(local.sin_port) == listening.port() &&
        ntohl(local.sin_addr.s_addr) == listening.address().to_v4().to_uint()) {
      fds.push_back(fd);
    }
  }
  return fds;
}

// A program the node starts inherits none of its connections.
TEST_F(Http1Test, ListenerAndAcceptedSocketsAreCloseOnExec) {
  auto socket = connect();
  asio::write(socket, asio::buffer(std::string("GET /health HTTP/1.1\r\nhost: t\r\n\r\n")));
  beast::flat_buffer buffer;
  ASSERT_EQ(read_answer(socket, buffer).status, 200);
  // With one answered connection open, exactly two match: the listener and the one accepted
  // socket.
  const auto fds = server_sockets(endpoint_);
  ASSERT_EQ(fds.size(), 2u);
  for (const int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    ASSERT_NE(flags, -1) << fd;
    // FD_CLOEXEC set means the descriptor is closed in any program started through exec.
    EXPECT_NE(flags & FD_CLOEXEC, 0) << fd;
  }
}

class Http1TimeoutTest : public Http1Test {
 protected:
  // 200 ms for both the head and the body-progress time-outs.
  Http1TimeoutTest() : Http1Test(std::chrono::milliseconds(200)) {}
};

// A body that stops arriving ends its request with 408 and the connection, whatever the route.
TEST_F(Http1TimeoutTest, StalledBodyIsAnswered408AndClosed) {
  const std::string chat =
      "POST /echo/chat HTTP/1.1\r\nhost: t\r\ncontent-type: application/json\r\n";
  const std::string chunked = chat + "transfer-encoding: chunked\r\n\r\n";
  const struct {
    const char* name;
    std::string sent;
  } cases[] = {
      {"ten bytes of a hundred", chat + "content-length: 100\r\n\r\n{\"message\""},
      {"none of the body", chat + "content-length: 15\r\n\r\n"},
      {"a route without a body", "GET /health HTTP/1.1\r\nhost: t\r\ncontent-length: 9\r\n\r\nab"},
      {"a chunk cut short", chunked + "a\r\n{\"mes"},
      {"between chunks", chunked + "5\r\n{\"mes\r\n"},
      {"a chunk size cut short", chunked + "5\r\n{\"mes\r\n1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = connect();
    asio::write(socket, asio::buffer(c.sent));
    // The answer must arrive within 20 s before the blocking `read_answer` begins, so a server
    // that never answers fails the case instead of hanging it.
    ASSERT_TRUE(readable_within(socket, kQuietBound));
    beast::flat_buffer buffer;
    const Seen seen = read_answer(socket, buffer);
    EXPECT_EQ(seen.status, 408);
    EXPECT_EQ(header_of(seen, "connection"), "close");
    EXPECT_TRUE(closed_by_server(socket, buffer));
  }
}

// Time-outs of a second, for a body sent a byte at a time.
class Http1SecondTimeoutTest : public Http1Test {
 protected:
  Http1SecondTimeoutTest() : Http1Test(std::chrono::seconds(1)) {}
};

// Only a pause is timed: a body that keeps arriving is read whole, however long it takes.
TEST_F(Http1SecondTimeoutTest, BodyThatKeepsArrivingOutlastsTheTimeout) {
  auto socket = connect();
  // With no Nagle delay each one-byte write goes out at once. The 50-byte body takes about 50 × 25
  // ms = 1.25 s, longer than the 1 s time-out, with no gap near it.
  socket.set_option(tcp::no_delay(true));
  const std::string body = R"({"message":"a body sent a byte at a time, slowly"})";
  asio::write(socket,
              asio::buffer(fmt::format(
                  "POST /echo/chat HTTP/1.1\r\nhost: t\r\ncontent-type: application/json\r\n"
                  "content-length: {}\r\n\r\n",
                  body.size())));
  // More than the time-out in all, never more than 25 ms without a byte.
  for (const char byte : body) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    asio::write(socket, asio::buffer(&byte, 1));
  }
  beast::flat_buffer buffer;
  const Seen seen = read_answer(socket, buffer);
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.body, R"({"message":"a body sent a byte at a time, slowly","model":null,)"
                       R"("session_id":null,"task_type":null})");
}

// Nothing here answers the close except the head time-out. In the third case, the time for the
// next head runs from the first answer.
TEST_F(Http1TimeoutTest, StalledHeadIsClosed) {
  const struct {
    const char* name;
    std::string sent;
    int answers;  // read before the stall
  } cases[] = {
      {"nothing at all", "", 0},
      {"half a head", "GET /health HTTP/1.1\r\nhost", 0},
      {"an answer, then half a head", "GET /health HTTP/1.1\r\nhost: t\r\n\r\nGET /he", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = connect();
    if (!c.sent.empty()) asio::write(socket, asio::buffer(c.sent));
    beast::flat_buffer buffer;
    for (int i = 0; i < c.answers; ++i) EXPECT_EQ(read_answer(socket, buffer).status, 200);
    // The read ends only because the server closes after its time-out.
    EXPECT_TRUE(closed_by_server(socket, buffer));
  }
}

// Three events, each after 300 ms, take about 900 ms. Every pause is longer than the 200 ms head
// time-out, which must not apply once a stream is being answered.
TEST_F(Http1TimeoutTest, EventStreamOutlastsTheHeadTimeout) {
  auto socket = connect();
  asio::write(socket,
              asio::buffer(std::string("GET /echo/stream?slow HTTP/1.1\r\nhost: t\r\n\r\n")));
  beast::flat_buffer buffer;
  const Seen seen = read_answer(socket, buffer);
  EXPECT_EQ(seen.status, 200);
  EXPECT_EQ(seen.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  EXPECT_EQ(producer_sent_.get_future().get(), 3u);
}

// The bytes a client sends first: preface and SETTINGS, then a GET /health head if asked.
std::string h2_opening(bool with_request) {
  // Creates a client session with empty callbacks and no user data. Instead of writing to a
  // socket, it collects what `nghttp2_session_mem_send` produces, for at most 100 calls, until a
  // call returns nothing or an error.
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, callbacks, nullptr);
  // The callbacks are no longer needed once the session is created, because nghttp2 copies them
  // into it.
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  if (with_request) {
    std::array<std::pair<std::string, std::string>, 4> fields{
        {{":method", "GET"}, {":scheme", "http"}, {":authority", "t"}, {":path", "/health"}}};
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields) {
      // The name/value pairs point into the strings of `fields`, which live until the end of this
      // block, past the submit.
      nva.push_back({reinterpret_cast<std::uint8_t*>(n.data()),
                     reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), nullptr, nullptr);
  }
  std::string out;
  for (int i = 0; i < 100; ++i) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  nghttp2_session_del(session);
  return out;
}

// The same bytes with the HEADERS frame announcing a CONTINUATION that never comes.
std::string h2_head_without_its_end() {
  // Frames after the 24-byte preface each start with a 9-byte header: a 3-byte big-endian length,
  // then the type, then the flags. For example, a 6-byte payload moves `at` forward by 15.
  // Clearing END_HEADERS on the first HEADERS frame leaves the server waiting for a CONTINUATION.
  // The loop stops once fewer than 9 bytes remain.
  std::string bytes = h2_opening(true);
  std::size_t at = 24;  // past the preface
  while (at + 9 <= bytes.size()) {
    const std::size_t length = (std::size_t(std::uint8_t(bytes[at])) << 16) |
                               (std::size_t(std::uint8_t(bytes[at + 1])) << 8) |
                               std::uint8_t(bytes[at + 2]);
    if (bytes[at + 3] == NGHTTP2_HEADERS) {
      bytes[at + 4] = static_cast<char>(bytes[at + 4] & ~NGHTTP2_FLAG_END_HEADERS);
      break;
    }
    at += 9 + length;
  }
  return bytes;
}

TEST_F(Http1TimeoutTest, StalledHttp2HeadIsClosed) {
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // `with_request.size() - 3` cuts off the last three bytes of the HEADERS frame.
  const std::string with_request = h2_opening(true);
  const struct {
    const char* name;
    std::string sent;
  } cases[] = {
      {"half the preface", preface.substr(0, 12)},
      {"preface and settings, no request", h2_opening(false)},
      {"a head cut short", with_request.substr(0, with_request.size() - 3)},
      {"a head whose continuation never comes", h2_head_without_its_end()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = connect();
    asio::write(socket, asio::buffer(c.sent));
    // Each stalled opening must be closed by the 200 ms head time-out, even when no request was
    // started.
    EXPECT_TRUE(closed_after_reading(socket));
  }
  // The next head is due from the previous answer.
  H2Client client(client_io_, endpoint_);
  const auto id = client.submit("GET", "/health", {}, "");
  ASSERT_TRUE(client.run_until([&] { return client.closed(id); }));
  EXPECT_EQ(client.answer(id).seen.status, 200);
  // This condition never holds, so `run_until` can return only when the connection ends. False,
  // together with `ended_by_server`, shows the server closed the idle connection once the next
  // head did not arrive after the answer.
  EXPECT_FALSE(client.run_until([] { return false; }));
  EXPECT_TRUE(client.ended_by_server());
}

TEST_F(Http1TimeoutTest, Http2EventStreamOutlastsTheHeadTimeout) {
  H2Client client(client_io_, endpoint_);
  const auto id = client.submit("GET", "/echo/stream?slow", {}, "");
  ASSERT_TRUE(client.run_until([&] { return client.closed(id); }));
  EXPECT_EQ(client.answer(id).seen.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  EXPECT_EQ(client.answer(id).error_code, 0u);
  EXPECT_EQ(producer_sent_.get_future().get(), 3u);
}

// HTTP/2 with prior knowledge on the same listener.
using Http2Test = Http1Test;

// All routing cases go out as concurrent streams before anything is read. Error code 0 on each
// shows that every stream ended normally, not by reset.
TEST_F(Http2Test, TableOnConcurrentStreamsOfOneConnection) {
  H2Client client(client_io_, endpoint_);
  const auto cases = routing_cases();
  std::vector<std::int32_t> ids;
  for (const auto& c : cases) ids.push_back(client.submit(c.method, c.target, c.headers, c.body));
  ASSERT_TRUE(client.run_until([&] {
    return std::all_of(ids.begin(), ids.end(), [&](auto id) { return client.closed(id); });
  }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    expect_seen(cases[i], client.answer(ids[i]).seen);
    EXPECT_EQ(client.answer(ids[i]).error_code, 0u) << cases[i].name;
  }
}

TEST_F(Http2Test, EventStreamSendsOneDataFramePerEvent) {
  H2Client client(client_io_, endpoint_);
  const auto id = client.submit("GET", "/echo/stream", {}, "");
  ASSERT_TRUE(client.run_until([&] { return client.closed(id); }));
  const auto& answer = client.answer(id);
  EXPECT_EQ(answer.seen.status, 200);
  EXPECT_EQ(answer.seen.body, "data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\n");
  // Empty chunks, if any, are not counted, so the count is of DATA frames that carried an event.
  std::vector<std::string> events;
  for (const auto& chunk : answer.data_chunks) {
    if (!chunk.empty()) events.push_back(chunk);
  }
  EXPECT_EQ(events.size(), 5u);
  EXPECT_EQ(producer_sent_.get_future().get(), 5u);
}

TEST_F(Http2Test, StalledStreamHoldsItsProducerAndResetMakesItsSendFail) {
  H2Client client(client_io_, endpoint_);
  const auto stream = client.submit("GET", "/echo/stream?many", {}, "");
  client.stall(stream);
  // The whole initial window: from here the producer fills the channel and then waits in its
  // send, which the reset must end.
  ASSERT_TRUE(client.run_until(
      [&] { return client.answer(stream).seen.body.size() >= NGHTTP2_INITIAL_WINDOW_SIZE; }));
  // Another stream is served while the first one waits for its window.
  const auto health = client.submit("GET", "/health", {}, "");
  ASSERT_TRUE(client.run_until([&] { return client.closed(health); }));
  EXPECT_EQ(client.answer(health).seen.status, 200);
  EXPECT_FALSE(client.closed(stream));
  client.reset(stream);
  // A condition that is already true sends the pending RST_STREAM and returns.
  ASSERT_TRUE(client.run_until([] { return true; }));
  auto sent = producer_sent_.get_future();
  ASSERT_EQ(sent.wait_for(kQuietBound), std::future_status::ready);
  // Fewer than 100000 sends means the reset made the waiting send fail instead of leaving the
  // producer waiting forever.
  EXPECT_LT(sent.get(), 100000u);
  // The connection lives on.
  const auto again = client.submit("GET", "/health", {}, "");
  ASSERT_TRUE(client.run_until([&] { return client.closed(again); }));
  EXPECT_EQ(client.answer(again).seen.status, 200);
}

TEST_F(Http2Test, HeadOfAnEventStreamEndsAProducerThatWaits) {
  H2Client client(client_io_, endpoint_);
  // The same "held" case over HTTP/2: status 200, an empty body, and the producer's waiting send
  // fails at `kEventChannelCapacity`.
  const auto id = client.submit("HEAD", "/echo/stream?held", {}, "");
  ASSERT_TRUE(client.run_until([&] { return client.closed(id); }));
  EXPECT_EQ(client.answer(id).seen.status, 200);
  EXPECT_EQ(client.answer(id).seen.body, "");
  auto sent = producer_sent_.get_future();
  ASSERT_EQ(sent.wait_for(kQuietBound), std::future_status::ready);
  EXPECT_EQ(sent.get(), kEventChannelCapacity);
}

TEST_F(Http2Test, SettingsAdvertiseTheLimits) {
  H2Client client(client_io_, endpoint_);
  const auto id = client.submit("GET", "/health", {}, "");
  // Reading one answer first makes sure the server's SETTINGS frame has been received before its
  // values are read.
  ASSERT_TRUE(client.run_until([&] { return client.closed(id); }));
  EXPECT_EQ(client.remote_setting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 256u);
  EXPECT_EQ(client.remote_setting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), 65536u);
}

TEST_F(Http2Test, OversizedHeaderListIs431) {
  H2Client client(client_io_, endpoint_);
  std::vector<Header> big;
  // Four values of 20000 bytes make about 80000 bytes, more than the 65536 advertised. The server
  // answers the stream with 431 rather than resetting it.
  for (const char* name : {"x-a", "x-b", "x-c", "x-d"})
    big.push_back({name, std::string(20000, 'a')});
  const auto id = client.submit("GET", "/health", big, "");
  ASSERT_TRUE(client.run_until([&] { return client.closed(id); }));
  EXPECT_EQ(client.answer(id).seen.status, 431);
}

}  // namespace
}  // namespace tessaly::interface::server::testing
