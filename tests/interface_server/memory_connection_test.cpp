// Connections over a memory stream: the seam the fuzz targets drive the transports through.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "interface/server/connection.h"
#include "server_fixture.h"

namespace tessaly::interface::server::testing {
namespace {

// Runs serve_connection over an in-memory MemoryPipe so each test can feed exact request bytes and
// inspect the exact bytes written back, with no sockets. Every test fills the pipe, spawns the
// connection on one io_context and drives it by polling. The serve helper closes the input only
// when polling runs nothing and the connection is blocked on a read, so the end of input always
// arrives at an idle point. HTTP/1.1 output is checked as text, while HTTP/2 input is built by an
// nghttp2 client session and read back through it or by a scan of frame headers; the last test
// cancels the connection instead of ending its input.
class MemoryConnectionTest : public ::testing::Test {
 protected:
  // Serves `input` in reads of `read_size` bytes; the input ends once nothing is left to run.
  // Returns whether the connection ended.
  bool serve(const std::string& input, std::size_t read_size) {
    // A fresh pipe on each call, so afterwards pipe_ holds only this run's output for the test to
    // inspect.
    pipe_ = std::make_shared<MemoryPipe>(io_.get_executor());
    // Small read sizes such as 1 or 7 split heads, bodies and frames across reads, so the parsers
    // must resume in the middle of a token.
    pipe_->set_read_size(read_size);
    pipe_->append(input);
    bool done = false;
    asio::co_spawn(io_, serve_connection(MemoryStream(pipe_), router_, ConnectionOptions{}),
                   [&done](std::exception_ptr e) {
                     // An exception escaping the connection fails the test; the handler still
                     // records that the connection finished.
                     EXPECT_FALSE(e);
                     done = true;
                   });
    // Each round runs every ready handler; the round cap ends the loop if work keeps being posted
    // without the connection finishing.
    for (int round = 0; round < 100000 && !done; ++round) {
      if (io_.poll() == 0) {
        // Nothing ran and no read is pending, so nothing left can wake the connection: give up and
        // report that it did not end.
        if (!pipe_->reader_waiting()) break;
        // Ending the input makes the pending read see end of stream, and the next poll runs the
        // connection's shutdown.
        pipe_->close_input();
      }
    }
    return done;
  }

  // Declared first so fixture_ and router_, which use its executor, are built after it and
  // destroyed before it.
  asio::io_context io_;
  ServerFixture fixture_{io_.get_executor()};
  // Tests may add routes to this router before calling serve.
  std::shared_ptr<Router> router_ = make_test_router(fixture_.state);
  std::shared_ptr<MemoryPipe> pipe_;
};

// The third request has no blank line, so end of input arrives mid-head; it must end the
// connection without an answer and with no 404.
TEST_F(MemoryConnectionTest, Http1PipelinedRequestsInOneByteReadsAndTheEndOfInput) {
  const std::string input =
      "GET /outside/echo HTTP/1.1\r\nhost: t\r\n\r\n"
      "POST /echo/chat HTTP/1.1\r\nhost: t\r\ncontent-type: application/json\r\n"
      "content-length: 16\r\n\r\n"
      "{\"message\":\"hi\"}"
      "GET /nothing HTTP/1.1\r\n";  // cut short by the end of input
  ASSERT_TRUE(serve(input, 1));
  const std::string& out = pipe_->output();
  const auto first = out.find("HTTP/1.1 200 OK\r\n");
  const auto second = out.find("{\"message\":\"hi\",", first + 1);
  // Position 0 shows the first response opens the output, with nothing written ahead of it.
  EXPECT_EQ(first, 0u) << out;
  EXPECT_NE(second, std::string::npos) << out;
  EXPECT_EQ(out.find("404"), std::string::npos) << out;
  // The server closed its write side once the input ended.
  EXPECT_TRUE(pipe_->output_closed());
}

// The server's answer as an nghttp2 client session reads it.
struct H2Reader {
  // Stays 0 if no :status header arrives.
  int status = 0;
  std::string body;
  static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    // Only :status is kept; all other headers are ignored, and returning 0 lets the session
    // continue.
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      static_cast<H2Reader*>(user)->status =
          std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t* data,
                     std::size_t len, void* user) {
    // Chunks are appended in arrival order whatever their stream, which works because only one
    // request is sent.
    static_cast<H2Reader*>(user)->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
};

TEST_F(MemoryConnectionTest, Http2RequestIsAnsweredFromBytesInMemory) {
  H2Reader reader;
  nghttp2_session_callbacks* callbacks = nullptr;
  ASSERT_EQ(nghttp2_session_callbacks_new(&callbacks), 0);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Reader::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Reader::on_data);
  nghttp2_session* client = nullptr;
  ASSERT_EQ(nghttp2_session_client_new(&client, callbacks, &reader), 0);
  nghttp2_session_callbacks_del(callbacks);
  // An empty SETTINGS frame, which the client preface needs.
  ASSERT_EQ(nghttp2_submit_settings(client, NGHTTP2_FLAG_NONE, nullptr, 0), 0);
  auto nv = [](const char* n, const char* v) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n)),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(v)), std::strlen(n),
                      std::strlen(v), NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv head[] = {nv(":method", "GET"), nv(":scheme", "http"),
                             nv(":path", "/outside/echo"), nv(":authority", "x")};
  // A positive result is the new stream's id.
  ASSERT_GT(nghttp2_submit_request(client, nullptr, head, 4, nullptr, nullptr), 0);
  std::string input;  // the client session writes the preface itself
  for (;;) {
    const std::uint8_t* data = nullptr;
    // Drains everything queued (preface, SETTINGS, HEADERS); 0 means nothing is left and a
    // negative value is an error.
    const ssize_t n = nghttp2_session_mem_send(client, &data);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    input.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }

  // Reads of 7 bytes make the preface and 9-byte frame headers straddle read boundaries.
  ASSERT_TRUE(serve(input, 7));
  const std::string& out = pipe_->output();
  // A return equal to the size means every byte of the server's output was consumed without a
  // fatal error.
  EXPECT_EQ(nghttp2_session_mem_recv(client, reinterpret_cast<const std::uint8_t*>(out.data()),
                                     out.size()),
            static_cast<ssize_t>(out.size()));
  nghttp2_session_del(client);
  EXPECT_EQ(reader.status, 200);
  EXPECT_EQ(reader.body, R"({"ok":true})");
}

// Whether the frames in `bytes` include one of `type`.
bool has_frame(std::string_view bytes, std::uint8_t type) {
  // Each frame begins with a 9-byte header: a 24-bit big-endian payload length, then a type byte.
  // For example, a header starting 00 00 08 is followed by an 8-byte payload, so the next header
  // begins 17 bytes on.
  while (bytes.size() >= 9) {
    const auto* h = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t length = std::size_t{h[0]} << 16 | std::size_t{h[1]} << 8 | h[2];
    // The type is checked before the length, so a frame whose payload is cut off still counts.
    if (h[3] == type) return true;
    // Written as a subtraction so a large length cannot overflow; a payload past the end stops the
    // scan.
    if (bytes.size() - 9 < length) return false;
    bytes.remove_prefix(9 + length);
  }
  return false;
}

TEST_F(MemoryConnectionTest, Http2ConnectionErrorEndsAStreamWaitingForItsWindow) {
  // 90 events and the end, past the channel's capacity; each producer that ends is counted.
  int producers_ended = 0;
  router_->add(
      Method::kGet, "/fuzz/events", Cors::kCovered,
      [&producers_ended](AppState, Request) -> asio::awaitable<Response> {
        // The channel's fixed capacity makes the producer wait once it is full, until the stream
        // drains it.
        auto channel = std::make_shared<EventChannel>(co_await asio::this_coro::executor,
                                                      kEventChannelCapacity);
        asio::co_spawn(
            channel->get_executor(),
            [](std::shared_ptr<EventChannel> ch) -> asio::awaitable<void> {
              for (int i = 0; i < 90; ++i) {
                auto [ec] =
                    co_await ch->async_send({}, "data: x\n\n", asio::as_tuple(asio::use_awaitable));
                // A failed send, such as after the stream is torn down, ends the producer early.
                if (ec) co_return;
              }
              (void)co_await ch->async_send({}, std::string(), asio::as_tuple(asio::use_awaitable));
            }(channel),
            [&producers_ended](std::exception_ptr) { ++producers_ended; });
        Response response;
        response.body = EventStream{channel};
        co_return response;
      });
  // Found by the HTTP/2 fuzz target, read in pieces of 9 bytes: SETTINGS, a window update,
  // the stream on stream 1, then on stream 3 a header block cut short, a connection error for
  // which nghttp2 sends GOAWAY and ends the session by itself while the events still flow.
  const std::string frames(
      "\x00\x00\x00\x04\x00\x00\x00\x00\x00\x00\x00\x04\x08\x00\x00\x00"
      "\x00\x00\x00\x10\x00\x00\x00\x00\x54\x01\x05\x00\x00\x00\x01\x00"
      "\x07\x3a\x6d\x65\x74\x68\x6f\x64\x03\x47\x45\x54\x00\x07\x3a\x73"
      "\x63\x68\x65\x6d\x65\x04\x68\x74\x74\x70\x00\x05\x3a\x70\x61\x74"
      "\x68\x0f\x2f\x66\x75\x7a\x7a\x2f\x65\x76\x65\x6e\x74\x73\x3f\x39"
      "\x30\x00\x0a\x3a\x61\x75\x74\x68\x6f\x72\x69\x74\x79\x01\x78\x00"
      "\x09\x78\x2d\x61\x70\x69\x2d\x6b\x65\x79\x08\x66\x75\x7a\x7a\x2d"
      "\x6b\x65\x79\x00\x00\x53\x01\x05\x00\x00\x00\x03\x00\x07\x3a\x6d"
      "\x65\x74\x68\x6f\x64\x03\x47\x45\x54\x00\x07\x3a\x73\x63\x68\x65"
      "\x00\x0a\x3a\x61\x75\x74\x68\x6f\x72\x69\x74\x79\x01\x78\x00\x09"
      "\x78\x2d\x61\x70\x69\x2d\x76\x65\x6e\x74\x73\x3f\x35\x00\x0a\x3a"
      "\x61\x75\x74\x68\x6f\x72\x69\x74\x79\x01\x78\x00\x09\x78\x2d\x61"
      "\x70\x69\x2d\x6b\x65\x79\x08\x66\x75\x7a\x7a\x2d\x6b\x65\x79\x00"
      "\x00\x04\x03\x00\x00\x00\x00\x03\x00\x00\x00\x08",
      220);
  EXPECT_TRUE(serve(std::string(NGHTTP2_CLIENT_MAGIC) + frames, 9));
  // One count shows the producer for the event stream finished rather than being left waiting on a
  // full channel.
  EXPECT_EQ(producers_ended, 1);
  // The connection error is reported in the output before the connection ends.
  EXPECT_TRUE(has_frame(pipe_->output(), 7));  // GOAWAY
}

TEST_F(MemoryConnectionTest, WaitingReadEndsWhenTheConnectionIsCancelled) {
  pipe_ = std::make_shared<MemoryPipe>(io_.get_executor());
  // One complete request and no end of input, so after answering, the connection waits on a read.
  pipe_->append("GET /outside/echo HTTP/1.1\r\nhost: t\r\n\r\n");
  asio::cancellation_signal cancel;
  bool done = false;
  asio::co_spawn(
      io_, serve_connection(MemoryStream(pipe_), router_, ConnectionOptions{}),
      asio::bind_cancellation_slot(cancel.slot(), [&done](std::exception_ptr) { done = true; }));
  io_.poll();
  ASSERT_TRUE(pipe_->reader_waiting());  // answered, waiting for the next head
  EXPECT_NE(pipe_->output().find("200 OK"), std::string::npos);
  // Terminal cancellation of the whole connection.
  cancel.emit(asio::cancellation_type::terminal);
  // A second poll lets the aborted read complete and the coroutine unwind.
  io_.poll();
  EXPECT_TRUE(done);
  // The pending read was ended by the cancellation rather than left queued.
  EXPECT_FALSE(pipe_->reader_waiting());
}

}  // namespace
}  // namespace tessaly::interface::server::testing
