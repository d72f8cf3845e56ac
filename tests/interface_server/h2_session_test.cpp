// What an HTTP/2 connection does with a stream the client gives up on or leaves unfinished: a
// body that stops coming ends its stream, a reset stream's handler is cancelled (its model
// call with it), and handlers that do not end at once never outnumber the open streams allowed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/runtime.h"
#include "h2_client.h"
#include "interface/server/server.h"
#include "server_fixture.h"
#include "support/fake_model_server.h"
#include "support/token_stream_items.h"

namespace tessaly::interface::server::testing {
namespace {

using asio::ip::tcp;
using nlohmann::json;
using tessaly::testing::chat_reply_json;
using tessaly::testing::FakeModelServer;
using tessaly::testing::Reply;
using namespace std::chrono_literals;

const Header kJson{"content-type", "application/json"};
constexpr auto kBodyTimeout = 600ms;

// The server on loopback with a short body time-out, real chat stores and one model "local" on
// a fake endpoint, and GET /hold, whose handler waits for `release_held` and ignores
// cancellation.
class Http2SessionTest : public ::testing::Test {
 protected:
  Http2SessionTest() {
    route_chat_to(fixture_, rt_, endpoint_.base_url());

    std::promise<tcp::endpoint> bound;
    ServerOptions options;
    options.endpoint = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    options.connection.body_progress_timeout = kBodyTimeout;
    options.executor_for = [this] { return asio::any_io_executor(rt_.next_executor()); };
    options.on_listening = [&bound](const tcp::endpoint& e) { bound.set_value(e); };
    options.extra_routes = [this](Router& r) {
      add_test_routes(r);
      r.add(Method::kGet, "/hold", Cors::kCovered,
            [this](AppState, Request) -> asio::awaitable<Response> {
              const int now = ++held_;
              int peak = peak_held_.load();
              while (now > peak && !peak_held_.compare_exchange_weak(peak, now)) {
              }
              // No cancellation reaches this wait.
              (void)co_await gate_.async_receive(asio::bind_cancellation_slot(
                  asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
              --held_;
              co_return json_response(200, "{}");
            });
    };
    asio::co_spawn(server_strand_, start_server(fixture_.state, options),
                   asio::bind_cancellation_slot(
                       server_cancel_.slot(),
                       [this](std::exception_ptr, Result<void>) { server_ended_.set_value(); }));
    address_ = bound.get_future().get();
  }
  ~Http2SessionTest() override {
    release_held();
    asio::post(server_strand_, [this] { server_cancel_.emit(asio::cancellation_type::terminal); });
    server_ended_.get_future().get();
  }

  void release_held() { gate_.close(); }

  // Waits, bounded, until `n` handlers of GET /hold wait.
  bool held(int n) {
    for (int i = 0; i < 2000 && held_.load() != n; ++i) std::this_thread::sleep_for(10ms);
    return held_.load() == n;
  }

  // GET /health on the connection answers.
  static void expect_served(H2Client& client) {
    const auto id = client.submit("GET", "/health", {}, "");
    ASSERT_TRUE(client.run_until([&] { return client.closed(id); }));
    EXPECT_EQ(client.answer(id).seen.status, 200);
  }

  FakeModelServer endpoint_;
  Runtime rt_{2};
  ServerFixture fixture_{rt_.next_executor()};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> gate_{rt_.next_executor(),
                                                                                0};
  std::atomic<int> held_{0};
  std::atomic<int> peak_held_{0};
  asio::io_context client_io_;
  asio::strand<Runtime::Executor> server_strand_{rt_.next_executor()};
  asio::cancellation_signal server_cancel_;
  std::promise<void> server_ended_;
  tcp::endpoint address_;
};

TEST_F(Http2SessionTest, BodyThatStopsComingResetsItsStreamAndTheConnectionServesOn) {
  const struct {
    const char* name;
    std::string sent;
    std::size_t declared;
  } cases[] = {
      {"ten bytes of a hundred", R"({"message")", 100},
      {"a head whose body never starts", "", 20},
  };
  H2Client client(client_io_, address_);
  std::vector<std::int32_t> ids;
  for (const auto& c : cases) {
    ids.push_back(client.submit_open("POST", "/echo/chat", {kJson}, c.sent, c.declared));
  }
  // Served while those wait.
  expect_served(client);
  ASSERT_TRUE(client.run_until([&] {
    return std::all_of(ids.begin(), ids.end(), [&](auto id) { return client.closed(id); });
  }));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(client.answer(ids[i]).seen.status, 0);
    EXPECT_EQ(client.answer(ids[i]).error_code, std::uint32_t{NGHTTP2_CANCEL});
  }
  expect_served(client);
}

// The time-out runs from the last byte, not from the head: a slow body that keeps coming is
// read whole however long it takes altogether.
TEST_F(Http2SessionTest, BodyThatKeepsComingIsReadWhole) {
  const std::string body = R"({"message":"slow but steady"})";
  H2Client client(client_io_, address_);
  const auto id = client.submit_open("POST", "/echo/chat", {kJson}, "", body.size());
  ASSERT_TRUE(client.send_pending());
  // About three times the time-out in all, a byte each tenth of it.
  for (std::size_t at = 0; at < body.size(); ++at) {
    std::this_thread::sleep_for(kBodyTimeout / 10);
    client.send_body(id, body.substr(at, 1), at + 1 == body.size());
    ASSERT_TRUE(client.send_pending());
  }
  ASSERT_TRUE(client.run_until([&] { return client.closed(id); }));
  EXPECT_EQ(client.answer(id).error_code, 0u);
  EXPECT_EQ(client.answer(id).seen.status, 200);
  EXPECT_EQ(json::parse(client.answer(id).seen.body)["message"], "slow but steady");
}

// A stream answered before its body was read (over the size limit) gets its answer whole, and
// then ends without error: the client need not send the rest, nor can it hold the stream.
TEST_F(Http2SessionTest, EarlyAnswerGoesOutWholeAndEndsItsStream) {
  H2Client client(client_io_, address_);
  const auto id = client.submit_open("POST", "/echo/chat", {kJson}, "{", 3'000'000);
  ASSERT_TRUE(client.run_until([&] { return client.closed(id); }));
  EXPECT_EQ(client.answer(id).seen.status, 413);
  EXPECT_EQ(client.answer(id).seen.body,
            "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(client.answer(id).error_code, std::uint32_t{NGHTTP2_NO_ERROR});
  expect_served(client);
}

// A POST /chat whose client leaves while the model is still answering stops there: the model
// call is dropped (its connection closes) and no reply is stored.
TEST_F(Http2SessionTest, ChatWhoseClientLeavesCancelsItsModelCall) {
  Reply held = Reply::json(200, chat_reply_json("late"));
  held.delay = 2s;
  endpoint_.on("/v1/chat/completions", held);
  const struct {
    const char* name;
    bool close_connection;
  } cases[] = {
      {"its stream reset", false},
      {"its connection closed", true},
  };
  std::size_t left = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++left;
    const std::string session = "cut" + std::to_string(left);
    auto client = std::make_unique<H2Client>(client_io_, address_);
    const auto id = client->submit("POST", "/chat", {kJson},
                                   json({{"message", "hi"}, {"session_id", session}}).dump());
    ASSERT_TRUE(client->send_pending());
    ASSERT_TRUE(endpoint_.wait_for_requests(left, 20s));
    if (c.close_connection) {
      client = std::make_unique<H2Client>(client_io_, address_);
    } else {
      client->reset(id);
      ASSERT_TRUE(client->send_pending());
    }
    EXPECT_TRUE(endpoint_.wait_for_closed(left, 20s));
    // After a reset, on the same connection.
    const auto history = client->submit("GET", "/chat/history?session_id=" + session, {}, "");
    ASSERT_TRUE(client->run_until([&] { return client->closed(history); }));
    const json messages = json::parse(client->answer(history).seen.body)["messages"];
    ASSERT_EQ(messages.size(), 1u) << messages.dump();
    EXPECT_EQ(messages[0]["role"], "user");
  }
  EXPECT_EQ(endpoint_.connections(), 2u);
}

// Handlers that do not end when their streams are reset still count: past the stream limit a
// new stream is refused, never run, until they end.
TEST_F(Http2SessionTest, HandlersOfResetStreamsNeverOutnumberTheStreamLimit) {
  constexpr int kLimit = 256;
  H2Client client(client_io_, address_);
  expect_served(client);
  std::vector<std::int32_t> first;
  for (int i = 0; i < kLimit; ++i) first.push_back(client.submit("GET", "/hold", {}, ""));
  ASSERT_TRUE(client.send_pending());
  ASSERT_TRUE(held(kLimit));
  for (auto id : first) client.reset(id);
  std::vector<std::int32_t> more;
  for (int i = 0; i < 8; ++i) more.push_back(client.submit("GET", "/hold", {}, ""));
  ASSERT_TRUE(client.run_until([&] {
    return std::all_of(more.begin(), more.end(), [&](auto id) { return client.closed(id); });
  }));
  for (auto id : more) {
    EXPECT_EQ(client.answer(id).error_code, std::uint32_t{NGHTTP2_REFUSED_STREAM});
  }
  EXPECT_EQ(peak_held_.load(), kLimit);
  // Once they have ended, streams are served again; a stream refused meanwhile may be retried.
  release_held();
  ASSERT_TRUE(held(0));
  Seen seen;
  for (int i = 0; i < 100 && seen.status == 0; ++i) {
    const auto id = client.submit("GET", "/health", {}, "");
    ASSERT_TRUE(client.run_until([&] { return client.closed(id); }));
    seen = client.answer(id).seen;
    if (seen.status == 0) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(seen.status, 200);
}

}  // namespace
}  // namespace tessaly::interface::server::testing
