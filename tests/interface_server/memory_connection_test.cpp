// Connections over a memory stream: the seam the fuzz targets drive the transports through.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <string>

#include "interface/server/connection.h"
#include "server_fixture.h"

namespace tessaly::interface::server::testing {
namespace {

class MemoryConnectionTest : public ::testing::Test {
 protected:
  // Serves `input` in reads of `read_size` bytes; the input ends once nothing is left to run.
  // Returns whether the connection ended.
  bool serve(const std::string& input, std::size_t read_size) {
    pipe_ = std::make_shared<MemoryPipe>(io_.get_executor());
    pipe_->set_read_size(read_size);
    pipe_->append(input);
    bool done = false;
    asio::co_spawn(io_, serve_connection(MemoryStream(pipe_), router_, ConnectionOptions{}),
                   [&done](std::exception_ptr e) {
                     EXPECT_FALSE(e);
                     done = true;
                   });
    for (int round = 0; round < 100000 && !done; ++round) {
      if (io_.poll() == 0) {
        if (!pipe_->reader_waiting()) break;
        pipe_->close_input();
      }
    }
    return done;
  }

  asio::io_context io_;
  ServerFixture fixture_{io_.get_executor()};
  std::shared_ptr<Router> router_ = make_test_router(fixture_.state);
  std::shared_ptr<MemoryPipe> pipe_;
};

TEST_F(MemoryConnectionTest, Http1PipelinedRequestsInOneByteReadsAndTheEndOfInput) {
  const std::string input =
      "GET /outside/echo HTTP/1.1\r\n\r\n"
      "POST /echo/chat HTTP/1.1\r\ncontent-type: application/json\r\ncontent-length: 16\r\n\r\n"
      "{\"message\":\"hi\"}"
      "GET /nothing HTTP/1.1\r\n";  // cut short by the end of input
  ASSERT_TRUE(serve(input, 1));
  const std::string& out = pipe_->output();
  const auto first = out.find("HTTP/1.1 200 OK\r\n");
  const auto second = out.find("{\"message\":\"hi\",", first + 1);
  EXPECT_EQ(first, 0u) << out;
  EXPECT_NE(second, std::string::npos) << out;
  EXPECT_EQ(out.find("404"), std::string::npos) << out;
  EXPECT_TRUE(pipe_->output_closed());
}

// The server's answer as an nghttp2 client session reads it.
struct H2Reader {
  int status = 0;
  std::string body;
  static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      static_cast<H2Reader*>(user)->status =
          std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t* data,
                     std::size_t len, void* user) {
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
  ASSERT_EQ(nghttp2_submit_settings(client, NGHTTP2_FLAG_NONE, nullptr, 0), 0);
  auto nv = [](const char* n, const char* v) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n)),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(v)), std::strlen(n),
                      std::strlen(v), NGHTTP2_NV_FLAG_NONE};
  };
  const nghttp2_nv head[] = {nv(":method", "GET"), nv(":scheme", "http"),
                             nv(":path", "/outside/echo"), nv(":authority", "x")};
  ASSERT_GT(nghttp2_submit_request(client, nullptr, head, 4, nullptr, nullptr), 0);
  std::string input = NGHTTP2_CLIENT_MAGIC;
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(client, &data);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    input.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }

  ASSERT_TRUE(serve(input, 7));
  const std::string& out = pipe_->output();
  EXPECT_EQ(nghttp2_session_mem_recv(client, reinterpret_cast<const std::uint8_t*>(out.data()),
                                     out.size()),
            static_cast<ssize_t>(out.size()));
  nghttp2_session_del(client);
  EXPECT_EQ(reader.status, 200);
  EXPECT_EQ(reader.body, R"({"ok":true})");
}

TEST_F(MemoryConnectionTest, WaitingReadEndsWhenTheConnectionIsCancelled) {
  pipe_ = std::make_shared<MemoryPipe>(io_.get_executor());
  pipe_->append("GET /outside/echo HTTP/1.1\r\n\r\n");
  asio::cancellation_signal cancel;
  bool done = false;
  asio::co_spawn(
      io_, serve_connection(MemoryStream(pipe_), router_, ConnectionOptions{}),
      asio::bind_cancellation_slot(cancel.slot(), [&done](std::exception_ptr) { done = true; }));
  io_.poll();
  ASSERT_TRUE(pipe_->reader_waiting());  // answered, waiting for the next head
  EXPECT_NE(pipe_->output().find("200 OK"), std::string::npos);
  cancel.emit(asio::cancellation_type::terminal);
  io_.poll();
  EXPECT_TRUE(done);
  EXPECT_FALSE(pipe_->reader_waiting());
}

}  // namespace
}  // namespace tessaly::interface::server::testing
