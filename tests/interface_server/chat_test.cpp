// The chat routes: POST /chat and GET /chat/history through the router, and the streamed turn
// through the router and over both transports (keep-alive comments, carriage returns, a reader
// that stops, a reader that leaves), against a fake model endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "common/runtime.h"
#include "h2_client.h"
#include "interface/server/handlers_chat.h"
#include "interface/server/server.h"
#include "interface/server/sse.h"
#include "server_fixture.h"
#include "support/eventually.h"
#include "support/fake_model_server.h"
#include "support/log_capture.h"
#include "support/token_stream_items.h"

namespace tessaly::interface::server::testing {
namespace {

using asio::ip::tcp;
using nlohmann::json;
using tessaly::testing::chat_reply_json;
using tessaly::testing::chunk_line;
using tessaly::testing::FakeModelServer;
using tessaly::testing::LogCapture;
using tessaly::testing::Reply;
using namespace std::chrono_literals;

// The path the fake endpoint answers on; each test registers its reply under it, and a later `on`
// call replaces the earlier reply.
constexpr const char* kCompletions = "/v1/chat/completions";
const Header kJson{"content-type", "application/json"};
// The payload of the meta event that a streamed turn sends right after its session event when
// model "local" answers the general task type without fallback.
const std::string kMeta = R"({"fallback":false,"model":"local","task_type":"general"})";

// Builds one event from its name and data lines that are already formatted; the trailing blank
// line ends the event. For example, ev("token", "data: x\n") gives "event: token\ndata: x\n\n".
std::string ev(std::string_view name, std::string_view data_lines) {
  return fmt::format("event: {}\n{}\n", name, data_lines);
}
// Only for data without line breaks; data that holds them is split into several lines, so those
// tests build the expected text with ev instead.
std::string one(std::string_view name, std::string_view data) {
  return ev(name, fmt::format("data: {}\n", data));
}

// The endpoint's streamed answer: one chunk per piece, then the end marker.
Reply streamed(const std::vector<std::string>& pieces, std::chrono::milliseconds gap = 0ms) {
  // Each piece becomes one chunk line, and `gap` is passed on to Reply::stream with the lines.
  std::vector<std::string> lines;
  for (const auto& p : pieces) lines.push_back(chunk_line(p));
  // The end marker comes after every piece, so an empty `pieces` gives an answer that ends at
  // once.
  lines.push_back("data: [DONE]\n\n");
  return Reply::stream(std::move(lines), gap);
}

// Real stores and router on temporary directories; one model "local" (General) on the fake
// endpoint "main".
class ChatTest : public ::testing::Test {
 protected:
  ChatTest() {
    // A reader that stops holds the transfer open for a while.
    route_chat_to(fixture_, rt_, endpoint_.base_url(), 120);
    // Built after route_chat_to, so the router is made from the state as that call left it.
    router_ = make_test_router(fixture_.state);
  }

  // Runs the router's coroutine to completion on the runtime and blocks the test thread until it
  // answers.
  Response call(const Router& router, Request request) {
    return rt_.block_on(router.handle(std::move(request)));
  }
  // Records a failure on a status other than 200; the body is read as a string, which a streamed
  // answer would not be.
  json post_chat(const json& body) {
    Response r = call(*router_, make_request("POST", "/chat", {kJson}, body.dump()));
    EXPECT_EQ(r.status, 200);
    return json::parse(std::get<std::string>(r.body));
  }
  json get_history(const std::string& target) {
    Response r = call(*router_, make_request("GET", target));
    EXPECT_EQ(r.status, 200);
    return json::parse(std::get<std::string>(r.body));
  }
  // Goes through GET /chat/history without a limit, so at most the newest 50 messages come back
  // (see the history test).
  json stored(const std::string& session) {
    return get_history("/chat/history?session_id=" + session)["messages"];
  }

  // POST /chat/stream through `router`, its events read to the end as the transports read them.
  std::string stream(const Router& router, const json& body) {
    return rt_.block_on(
        read_events(router, make_request("POST", "/chat/stream", {kJson}, body.dump())));
  }
  // Checks the event-stream headers, then takes events until next() gives none; the 10000 cap ends
  // the loop if the stream never ends.
  static asio::awaitable<std::string> read_events(const Router& router, Request request) {
    Response r = co_await router.handle(std::move(request));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(*r.header("content-type"), "text/event-stream");
    EXPECT_EQ(*r.header("cache-control"), "no-cache");
    EXPECT_EQ(*r.header("access-control-allow-origin"), "*");
    // The channel is kept in a local variable so the reader, which takes it by reference, cannot
    // outlive it.
    auto channel = std::get<EventStream>(r.body).channel;
    EventReader events(*channel, co_await asio::this_coro::executor, std::chrono::hours(1));
    std::string wire;
    for (int i = 0; i < 10000; ++i) {
      auto event = co_await events.next();
      if (!event) break;
      wire += *event;
    }
    co_return wire;
  }

  // Members are built in declaration order: `fixture_` takes an executor from `rt_`, so `rt_` must
  // stay declared above it.
  FakeModelServer endpoint_;
  Runtime rt_{2};
  ServerFixture fixture_{rt_.next_executor()};
  std::shared_ptr<Router> router_;
};

// Every line break (\n, \r\n or a lone \r) starts a new data line, and a break at the end leaves
// an empty last line. For example, "a\r\rb" gives the lines a, "" and b, while "a\r\n\r\nb" gives
// the same three because \r\n counts as one break.
TEST(EventText, DataIsSplitAtEveryLineBreakCarriageReturnsIncluded) {
  const struct {
    const char* data;
    const char* lines;
  } cases[] = {
      {"", "data: \n"},
      {"plain", "data: plain\n"},
      {"a\nb", "data: a\ndata: b\n"},
      {"a\n", "data: a\ndata: \n"},
      {"a\r\nb", "data: a\ndata: b\n"},
      {"a\rb", "data: a\ndata: b\n"},
      {"a\r", "data: a\ndata: \n"},
      {"\r\n", "data: \ndata: \n"},
      {"a\r\rb", "data: a\ndata: \ndata: b\n"},
      {"a\n\rb", "data: a\ndata: \ndata: b\n"},
      {"a\r\n\r\nb", "data: a\ndata: \ndata: b\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.data)));
    const std::string text = event_text("token", c.data);
    EXPECT_EQ(text, std::string("event: token\n") + c.lines + "\n");
    // No carriage return may reach the output, since a client would read it as a line break inside
    // the event.
    EXPECT_EQ(text.find('\r'), std::string::npos);
  }
}

TEST_F(ChatTest, ChatTurnsAnswerTheirModelFallbackAndTaskTypeAndStoreBothMessages) {
  // The prefix of the assistant reply when routing fails; the routing error text follows it.
  const std::string unrouted = "I received your message but couldn't route to a model: ";
  const struct {
    const char* name;
    Reply reply;
    json request;
    std::string model;
    bool fallback;
    std::string task_type;
    std::string content;
  } cases[] = {
      {"routed by the default task type",
       Reply::json(200, chat_reply_json("hello")),
       {{"message", "hi"}, {"session_id", "c1"}},
       "local",
       false,
       "general",
       "hello"},
      {"a task type without its own model falls back to General",
       Reply::json(200, chat_reply_json("code")),
       {{"message", "hi"}, {"session_id", "c2"}, {"task_type", "coding"}},
       "local",
       true,
       "coding",
       "code"},
      {"a named model that answers",
       Reply::json(200, chat_reply_json("named")),
       {{"message", ""}, {"session_id", "c3"}, {"model", "local"}, {"task_type", "creative"}},
       "local",
       false,
       "creative",
       "named"},
      {"a named model that is not registered",
       Reply::json(200, chat_reply_json("unused")),
       {{"message", "hi"}, {"session_id", "c4"}, {"model", "ghost"}},
       "none",
       true,
       "general",
       unrouted + "Model 'ghost' not found in registry"},
      {"a failing endpoint",
       Reply::text(500, "down"),
       {{"message", "hi"}, {"session_id", "c5"}},
       "none",
       true,
       "general",
       unrouted + "All 1 candidate models failed for task type 'general'"},
  };
  // Each case uses its own session, so the two messages stored by one case cannot mix with those
  // of another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint_.on(kCompletions, c.reply);
    const json answer = post_chat(c.request);
    EXPECT_EQ(answer["status"], "success");
    EXPECT_EQ(answer["session_id"], c.request["session_id"]);
    EXPECT_EQ(answer["model"], c.model);
    EXPECT_EQ(answer["fallback"], c.fallback);
    EXPECT_EQ(answer["task_type"], c.task_type);
    // Seven keys: status, session_id, model, fallback, task_type, message_count and messages.
    EXPECT_EQ(answer.size(), 7U) << answer.dump();
    ASSERT_EQ(answer["message_count"], 2);
    const json& user = answer["messages"][0];
    const json& reply = answer["messages"][1];
    EXPECT_EQ(user["role"], "user");
    EXPECT_EQ(user["content"], c.request["message"]);
    EXPECT_EQ(user["metadata"], json::object());
    EXPECT_TRUE(user["tool_name"].is_null());
    EXPECT_EQ(reply["role"], "assistant");
    EXPECT_EQ(reply["content"], c.content);
    // In the stored metadata, fallback is the string "true" or "false", not a JSON boolean.
    EXPECT_EQ(reply["metadata"], (json{{"fallback", c.fallback ? "true" : "false"},
                                       {"model", c.model},
                                       {"task_type", c.task_type}}));
    // The answer's messages must match what the store returns for the session.
    EXPECT_EQ(stored(c.request["session_id"]), answer["messages"]);
  }
}

// The first request carries a quote in its session id, which the log must show escaped; the second
// has no session, which the log must show as None.
TEST_F(ChatTest, ChatLogsTheRequestAndAFailedRouting) {
  LogCapture logs;
  post_chat({{"message", "hi"}, {"session_id", "q\"1"}, {"model", "ghost"}});
  post_chat({{"message", "hi"}, {"task_type", "x"}});
  EXPECT_TRUE(logs.contains(
      R"(INFO tessaly::interface::server: Chat request: session=Some("q\"1"), task_type=None)"));
  EXPECT_TRUE(logs.contains(
      R"(INFO tessaly::interface::server: Chat request: session=None, task_type=Some("x"))"));
  EXPECT_TRUE(
      logs.contains("WARN tessaly::interface::server: Cognitive routing failed: Model "
                    "'ghost' not found in registry — using fallback response"));
}

// A chat cancelled while the model answers, as at shutdown, stores no fallback reply for the
// model call that the cancellation failed.
TEST_F(ChatTest, ACancelledChatStoresNoReply) {
  // The 60-second stall keeps the model call pending, so the cancellation arrives while the model
  // answers.
  Reply held = Reply::json(200, chat_reply_json("late"));
  held.stall = std::chrono::seconds(60);
  endpoint_.on(kCompletions, held);
  asio::cancellation_signal cancel;
  const auto worker = rt_.next_executor();
  // With use_future the test thread can wait for the outcome, and the bound slot lets `cancel`
  // reach the handler's coroutine.
  auto chat = asio::co_spawn(
      worker,
      router_->handle(make_request("POST", "/chat", {kJson},
                                   json({{"message", "hi"}, {"session_id", "cut"}}).dump())),
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Waits until the request has reached the endpoint; a cancellation that came earlier would not
  // fall in the model call.
  ASSERT_TRUE(endpoint_.wait_for_requests(1, std::chrono::seconds(20)));
  // Emitted from the worker executor, where the chat runs, and not from the test thread.
  asio::post(worker, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  try {
    chat.get();
    ADD_FAILURE() << "the cancelled chat answered";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // The user message stays stored; only the reply is missing.
  const json messages = stored("cut");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["role"], "user");
}

TEST_F(ChatTest, ChatWithoutSessionCreatesOneAndAnswersTheNewestFiftyMessages) {
  endpoint_.on(kCompletions, Reply::json(200, chat_reply_json("ok")));
  const json first = post_chat({{"message", "m0"}});
  const std::string session = first["session_id"];
  // A version-4 UUID in lowercase hex.
  EXPECT_THAT(session, ::testing::MatchesRegex(
                           "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  json last;
  // With the first turn, that makes 30 turns and 60 messages in the order m0, ok, m1, ok, and so
  // on; dropping the oldest ten leaves m5 first.
  for (int i = 1; i < 30; ++i) {
    last = post_chat({{"message", fmt::format("m{}", i)}, {"session_id", session}});
  }
  // 60 messages stored: the answer holds the newest 50, oldest first.
  ASSERT_EQ(last["message_count"], 50);
  ASSERT_EQ(last["messages"].size(), 50U);
  EXPECT_EQ(last["messages"][0]["content"], "m5");
  EXPECT_EQ(last["messages"][49]["content"], "ok");
  EXPECT_EQ(last["messages"][48]["content"], "m29");
}

// 30 turns in session "h a" store 60 messages, and one turn in "h" stores 2; the prefix "h" must
// not match "h a".
TEST_F(ChatTest, HistoryAnswersTheLastMessagesOfOneSession) {
  endpoint_.on(kCompletions, Reply::json(200, chat_reply_json("ok")));
  for (int i = 0; i < 30; ++i) {
    post_chat({{"message", fmt::format("m{}", i)}, {"session_id", "h a"}});
  }
  post_chat({{"message", "other"}, {"session_id", "h"}});
  const struct {
    const char* target;
    std::size_t count;
    const char* first;
  } cases[] = {
      {"/chat/history?session_id=h+a", 50, "m5"},
      {"/chat/history?session_id=h%20a&limit=3", 3, "ok"},
      {"/chat/history?session_id=h+a&limit=0", 0, nullptr},
      {"/chat/history?session_id=h+a&limit=1000", 60, "m0"},
      {"/chat/history?session_id=h", 2, "other"},
      {"/chat/history?session_id=nobody", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const json answer = get_history(c.target);
    EXPECT_EQ(answer["status"], "success");
    EXPECT_EQ(answer["count"], c.count);
    ASSERT_EQ(answer["messages"].size(), c.count);
    // Four keys: status, session_id, count and messages.
    EXPECT_EQ(answer.size(), 4U);
    if (c.first != nullptr) {
      EXPECT_EQ(answer["messages"][0]["content"], c.first);
    }
  }
  // The answer echoes the session id decoded.
  EXPECT_EQ(get_history("/chat/history?session_id=h+a")["session_id"], "h a");
  LogCapture logs;
  // %0A decodes to a line feed, which the log must show as the escape \n rather than as a line
  // break.
  get_history("/chat/history?session_id=h%0Ax");
  EXPECT_TRUE(logs.contains(R"(Chat history request: session=h\nx)"));
}

TEST_F(ChatTest, StreamedTurnsSendTheirEventsAndStoreWhatWasStreamed) {
  const std::string head = one("session", "s") + one("meta", kMeta);
  const std::string done = one("done", "[DONE]");
  // pop_back removes the end marker, so the body stops after the two chunks.
  Reply cut = streamed({"a", "b"});
  // A declared length the body never reaches: the read fails after two pieces.
  cut.pieces.pop_back();
  cut.headers.emplace_back("Content-Length", "100000");
  const struct {
    const char* name;
    Reply reply;
    std::string wire;
    std::string answer;
  } cases[] = {
      {"three pieces", streamed({"Hel", "lo", " you"}),
       head + one("token", "Hel") + one("token", "lo") + one("token", " you") + done, "Hello you"},
      {"an answer that ends at once", streamed({}), head + done, ""},
      {"an error after two pieces", cut,
       head + one("token", "a") + one("token", "b") + one("error", "Stream error: …") + done, "ab"},
      {"a piece holding line feeds", streamed({"one\ntwo\n", "three"}),
       head + ev("token", "data: one\ndata: two\ndata: \n") + one("token", "three") + done,
       "one\ntwo\nthree"},
      {"pieces holding carriage returns", streamed({"a\r\nb", "c\r", "\rd"}),
       head + ev("token", "data: a\ndata: b\n") + ev("token", "data: c\ndata: \n") +
           ev("token", "data: \ndata: d\n") + done,
       "a\r\nbc\r\rd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    endpoint_.on(kCompletions, c.reply);
    std::string wire = stream(*router_, {{"message", "hi"}, {"session_id", "s"}});
    // Only the start of the error text is fixed, so the rest is masked before the comparison.
    wire = std::regex_replace(wire, std::regex("Stream error: [^\n]+"), "Stream error: …");
    EXPECT_EQ(wire, c.wire);
    const json messages = stored("s");
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0]["content"], "hi");
    EXPECT_EQ(messages[0]["role"], "user");
    EXPECT_EQ(messages[1]["content"], c.answer);
    EXPECT_EQ(messages[1]["role"], "assistant");
    // Unlike the metadata stored by POST /chat, streamed metadata has no fallback key.
    EXPECT_EQ(messages[1]["metadata"], (json{{"model", "local"}, {"task_type", "general"}}));
    // The next case starts on an empty session.
    fixture_.state.chat_history = *chat_history::ChatHistory::open(fixture_.dir / c.name);
    // Rebuilt from the changed state so the next case uses the new history store.
    router_ = make_test_router(fixture_.state);
  }
  // The endpoint got the prompt alone, streamed, and nothing was counted.
  const json sent = json::parse(endpoint_.requests().back().body);
  EXPECT_EQ(sent["stream"], true);
  EXPECT_EQ(sent["messages"], json::parse(R"([{"role":"user","content":"hi"}])"));
  const auto local = rt_.block_on(fixture_.state.cognitive_router->registry()->get("local"));
  EXPECT_EQ(local->request_count, 0U);
}

// An empty registry leaves routing without candidates, and the request has no session_id, so the
// stream must create a session first. After the error, no done event follows.
TEST_F(ChatTest, StreamWithoutSessionOrCandidatesSendsTheRoutingError) {
  AppState state = fixture_.state;
  state.cognitive_router = std::make_shared<cognitive_mesh::CognitiveRouter>(
      std::make_shared<cognitive_mesh::ModelRegistry>());
  auto router = make_test_router(state);
  LogCapture logs;
  const std::string wire = stream(*router, {{"message", ""}});
  std::smatch m;
  // The extended grammar lets the trailing group take the rest of the wire, line breaks included.
  ASSERT_TRUE(std::regex_match(
      wire, m, std::regex("event: session\ndata: ([0-9a-f-]{36})\n\n(.*)", std::regex::extended)))
      << wire;
  EXPECT_EQ(m[2].str(), one("error",
                            "Routing error: No candidate models available for task "
                            "type 'general'"));
  // The user message is stored under the new session even though routing failed.
  const json messages = stored(m[1].str());
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0]["content"], "");
  EXPECT_EQ(messages[0]["session_id"], m[1].str());
  EXPECT_TRUE(logs.contains("INFO tessaly::interface::server: Chat stream request: session=None"));
}

TEST_F(ChatTest, SessionIdAndErrorsWithCarriageReturnsStayWellFormed) {
  endpoint_.on(kCompletions, streamed({"x"}));
  // A session id holding carriage returns is split into data lines like any other data.
  const std::string wire = stream(*router_, {{"message", "hi"}, {"session_id", "a\rb\r\n"}});
  EXPECT_EQ(wire, ev("session", "data: a\ndata: b\ndata: \n") + one("meta", kMeta) +
                      one("token", "x") + one("done", "[DONE]"));
  // The session keeps its id unchanged.
  EXPECT_EQ(stored("a%0Db%0D%0A").size(), 2U);
}

// Reads `events` events of a POST /chat/stream answer, then goes away as a transport does when
// its client has left; what remains of the channel is only a weak reference.
asio::awaitable<std::weak_ptr<EventChannel>> read_and_leave(const Router& router, Request request,
                                                            int events) {
  // The local shared_ptr goes away when the coroutine returns, so the weak_ptr it yields expires
  // only once every other owner has let go of the channel.
  Response r = co_await router.handle(std::move(request));
  auto channel = std::get<EventStream>(r.body).channel;
  EventReader reader(*channel, co_await asio::this_coro::executor, std::chrono::hours(1));
  // The events are read and discarded; only how many were read matters.
  for (int i = 0; i < events; ++i) (void)co_await reader.next();
  abandon(*channel);
  co_return channel;
}

TEST_F(ChatTest, ProducerOfAnAbandonedStreamEndsAndLeavesNothingBehind) {
  // 100 pieces 10ms apart take about a second, so the reader leaves long before the answer ends.
  std::vector<std::string> pieces(100, "p");
  endpoint_.on(kCompletions, streamed(pieces, 10ms));
  const auto channel = rt_.block_on(read_and_leave(
      *router_,
      make_request("POST", "/chat/stream", {kJson}, R"({"message":"hi","session_id":"x"})"), 4));
  ASSERT_TRUE(endpoint_.wait_for_closed(1, 30s));
  // No reply ran to its end, so the producer closed the model connection early.
  EXPECT_EQ(endpoint_.replies_finished(), 0U);
  (void)tessaly::testing::eventually([&] { return router_->background().size() == 0; }, 10s);
  EXPECT_EQ(router_->background().size(), 0U);
  // The producer released its share of the channel as well.
  EXPECT_TRUE(channel.expired());
  const json messages = stored("x");
  ASSERT_EQ(messages.size(), 2U);
  const std::string answer = messages[1]["content"];
  EXPECT_GE(answer.size(), 3U);  // the two tokens read, and the one whose send failed
  EXPECT_LT(answer.size(), 100U);
}

// The server itself on loopback, with a short keep-alive interval.
class ChatServerTest : public ChatTest {
 protected:
  // Port 0 lets the system pick a port, and the constructor blocks until on_listening reports the
  // address. extra_routes records the router the server uses, so that producers_ended can watch
  // its background tasks.
  ChatServerTest() {
    std::promise<tcp::endpoint> bound;
    ServerOptions options;
    options.endpoint = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    // A short interval, so the 1.5-second pause in paused_answer leaves room for several comments.
    options.connection.event_keep_alive = 400ms;
    options.executor_for = [this] { return asio::any_io_executor(rt_.next_executor()); };
    options.on_listening = [&bound](const tcp::endpoint& e) { bound.set_value(e); };
    options.extra_routes = [this](Router& r) { served_ = &r; };
    // Started on the strand where the destructor later emits the cancellation; its completion
    // handler fulfils `server_ended_`.
    asio::co_spawn(server_strand_, start_server(fixture_.state, options),
                   asio::bind_cancellation_slot(
                       server_cancel_.slot(),
                       [this](std::exception_ptr, Result<void>) { server_ended_.set_value(); }));
    address_ = bound.get_future().get();
  }
  ~ChatServerTest() override {
    // Cancels the server and waits until it has ended, so nothing the server captured from this
    // fixture is destroyed while it still runs.
    asio::post(server_strand_, [this] { server_cancel_.emit(asio::cancellation_type::terminal); });
    server_ended_.get_future().get();
  }

  // A chunked event stream read from a raw HTTP/1.1 connection.
  struct Http1Stream {
    explicit Http1Stream(tcp::socket s) : socket(std::move(s)) {}

    // `raw` holds every byte read and `body` the de-chunked payload; `parsed` is the offset in
    // `raw` up to which chunks have been decoded.
    tcp::socket socket;
    std::string raw;
    std::string body;
    std::size_t parsed = 0;
    bool head_done = false;
    bool ended = false;

    // Reads until `done(body)`, the end of the answer or the connection's end; false then.
    bool read_until(const std::function<bool(const std::string&)>& done) {
      std::array<char, 16384> chunk{};
      // The cap bounds the loop; a read that blocks is bounded by the socket's receive timeout,
      // which gives an error and so returns false.
      for (int i = 0; i < 100000; ++i) {
        decode();
        if (done(body)) return true;
        if (ended) return false;
        boost::system::error_code ec;
        const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
        if (ec) return false;
        raw.append(chunk.data(), n);
      }
      return false;
    }
    // Skips the response head up to its blank line, then decodes chunks of the form "hex size,
    // CRLF, data, CRLF". For example, "5\r\nhello\r\n" appends "hello" and moves `parsed` on by 3
    // + 5 + 2 = 10 bytes.
    void decode() {
      if (!head_done) {
        const auto end = raw.find("\r\n\r\n");
        if (end == std::string::npos) return;
        head_done = true;
        parsed = end + 4;
      }
      for (;;) {
        const auto line = raw.find("\r\n", parsed);
        if (line == std::string::npos) return;
        const std::size_t size = std::stoul(raw.substr(parsed, line - parsed), nullptr, 16);
        // Waits for the whole chunk and its closing CRLF before taking any of it.
        if (raw.size() < line + 2 + size + 2) return;
        body += raw.substr(line + 2, size);
        parsed = line + 2 + size + 2;
        // The zero-size chunk ends the answer.
        if (size == 0) {
          ended = true;
          return;
        }
      }
    }
  };

  // A small receive buffer makes the client hold the server back sooner once the test stops
  // reading.
  Http1Stream open_stream(const json& body, int receive_buffer = 0) {
    tcp::socket socket(client_io_);
    socket.open(tcp::v4());
    if (receive_buffer > 0)
      socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    // A 30-second receive timeout, so a server that goes quiet fails the read instead of hanging
    // the test.
    const timeval bound{30, 0};
    EXPECT_EQ(::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound),
              0);
    socket.connect(address_);
    const std::string text = body.dump();
    // A hand-written HTTP/1.1 request with an exact content-length.
    asio::write(socket,
                asio::buffer(fmt::format("POST /chat/stream HTTP/1.1\r\nhost: t\r\ncontent-type: "
                                         "application/json\r\ncontent-length: {}\r\n\r\n{}",
                                         text.size(), text)));
    return Http1Stream(std::move(socket));
  }

  // Waits, bounded, until the producers of the served router have all ended.
  bool producers_ended() {
    return tessaly::testing::eventually([&] { return served_->background().size() == 0; }, 10s);
  }

  // Client sockets use only blocking calls, so this context does not need to run.
  asio::io_context client_io_;
  asio::strand<Runtime::Executor> server_strand_{rt_.next_executor()};
  asio::cancellation_signal server_cancel_;
  std::promise<void> server_ended_;
  Router* served_ = nullptr;
  tcp::endpoint address_;
};

// Keep-alive comments come only where the endpoint went quiet for longer than the interval;
// pieces closer together than it restart its timer every time.
void expect_keep_alive_only_in_the_pause(std::string body) {
  const std::string pause = one("token", "a");
  const std::string after = one("token", "b");
  const auto a = body.find(pause);
  const auto b = body.find(after);
  ASSERT_NE(a, std::string::npos) << body;
  ASSERT_NE(b, std::string::npos) << body;
  // The text between token "a" and token "b" is the pause.
  const std::string between = body.substr(a + pause.size(), b - a - pause.size());
  EXPECT_FALSE(between.empty());
  // Steps one comment at a time, so any other byte in the pause, or a partial comment, fails the
  // check.
  for (std::size_t i = 0; i < between.size(); i += kKeepAliveComment.size()) {
    EXPECT_EQ(between.substr(i, kKeepAliveComment.size()), kKeepAliveComment) << between;
  }
  // Once the pause is removed, the rest must match exactly; this proves that no comment came among
  // the quick pieces.
  body.erase(a + pause.size(), between.size());
  std::string quick;
  for (int i = 0; i < 8; ++i) quick += one("token", "q");
  EXPECT_EQ(body, one("session", "k") + one("meta", kMeta) + pause + after + quick +
                      one("done", "[DONE]"));
}

Reply paused_answer() {
  Reply reply = Reply::stream({chunk_line("a")});
  // A 1.5-second pause before "b", longer than the 400ms interval, then eight pieces 100ms apart,
  // closer together than the interval, then the end marker.
  reply.pieces.push_back({1500ms, chunk_line("b")});
  for (int i = 0; i < 8; ++i) reply.pieces.push_back({100ms, chunk_line("q")});
  reply.pieces.push_back({0ms, "data: [DONE]\n\n"});
  return reply;
}

TEST_F(ChatServerTest, KeepAliveCommentsFillAPauseOverHttp1) {
  endpoint_.on(kCompletions, paused_answer());
  auto s = open_stream({{"message", "hi"}, {"session_id", "k"}});
  // read_until returns false when the answer ends; `ended` tells that apart from a read error.
  ASSERT_FALSE(s.read_until([](const std::string&) { return false; }));
  ASSERT_TRUE(s.ended);
  EXPECT_THAT(s.raw, ::testing::HasSubstr("content-type: text/event-stream\r\n"));
  EXPECT_THAT(s.raw, ::testing::HasSubstr("cache-control: no-cache\r\n"));
  expect_keep_alive_only_in_the_pause(s.body);
}

TEST_F(ChatServerTest, KeepAliveCommentsFillAPauseOverHttp2) {
  endpoint_.on(kCompletions, paused_answer());
  H2Client client(client_io_, address_);
  const json body = {{"message", "hi"}, {"session_id", "k"}};
  const auto id = client.submit("POST", "/chat/stream", {kJson}, body.dump());
  ASSERT_TRUE(client.run_until([&] { return client.closed(id); }));
  const auto& answer = client.answer(id);
  EXPECT_EQ(answer.seen.status, 200);
  expect_keep_alive_only_in_the_pause(answer.seen.body);
  // One DATA frame per event or comment.
  for (const auto& chunk : answer.data_chunks) {
    if (chunk.empty()) continue;
    EXPECT_TRUE(chunk.ends_with("\n\n")) << chunk;
    EXPECT_EQ(chunk.find("\n\n"), chunk.size() - 2) << chunk;
  }
}

TEST_F(ChatServerTest, ReaderThatLeavesEndsTheTransferAndTheAnswerIsStoredSoFar) {
  std::vector<std::string> pieces;
  for (int i = 0; i < 200; ++i) pieces.push_back(fmt::format("<{}>", i));
  // Far enough apart that the client has closed well before the next piece.
  endpoint_.on(kCompletions, streamed(pieces, 100ms));
  // `seen` counts the token events the client received before it closed; the socket closes when
  // `s` leaves this scope.
  std::size_t seen = 0;
  {
    auto s = open_stream({{"message", "hi"}, {"session_id", "gone"}});
    ASSERT_TRUE(
        s.read_until([](const std::string& body) { return body.find("<2>") != body.npos; }));
    for (std::size_t at = 0; (at = s.body.find("data: <", at)) != std::string::npos; ++at) ++seen;
  }
  // The endpoint sees its connection closed long before its last piece.
  ASSERT_TRUE(endpoint_.wait_for_closed(1, 30s));
  EXPECT_EQ(endpoint_.replies_finished(), 0U);
  ASSERT_TRUE(producers_ended());
  const json messages = stored("gone");
  ASSERT_EQ(messages.size(), 2U);
  const std::string answer = messages[1]["content"];
  std::string expected;
  // Rebuilds the prefix the stored answer should be. For example, "<0><1><2><3>" leaves `count` at
  // 4.
  std::size_t count = 0;
  while (expected.size() < answer.size()) expected += fmt::format("<{}>", count++);
  EXPECT_EQ(answer, expected);
  // The close was seen at once: the loop ended at the first piece after it.
  EXPECT_EQ(count, seen + 1);
  EXPECT_LE(endpoint_.pieces_written(), count + 1);
}

TEST_F(ChatServerTest, ReaderThatStopsHoldsTheEndpointBackWithoutLosingAnything) {
  // About 24 MiB of pieces against a 16 KiB receive buffer, far more than the buffers between the
  // endpoint and the client can hold.
  constexpr std::size_t kPieces = 6000;
  const std::string piece(4096, 'x');
  endpoint_.on(kCompletions, streamed(std::vector<std::string>(kPieces, piece)));
  auto s = open_stream({{"message", "hi"}, {"session_id", "slow"}}, 16 * 1024);
  ASSERT_TRUE(s.read_until([](const std::string& body) { return !body.empty(); }));
  // The endpoint's writes stall once the channel and the socket buffers are full.
  std::size_t written = 0;
  int quiet = 0;
  (void)tessaly::testing::eventually(
      [&] {
        const std::size_t now = endpoint_.pieces_written();
        quiet = now == written ? quiet + 1 : 0;
        written = now;
        return quiet >= 10;
      },
      20s, 50ms);
  EXPECT_LT(written, kPieces);
  // Reading again brings every piece, in order.
  ASSERT_FALSE(s.read_until([](const std::string&) { return false; }));
  ASSERT_TRUE(s.ended);
  const std::string token = one("token", piece);
  std::size_t tokens = 0;
  // Searching again from at + 1 cannot overlap the same event, because each token event starts
  // with "event: ".
  for (auto at = s.body.find(token); at != std::string::npos; at = s.body.find(token, at + 1)) {
    ++tokens;
  }
  EXPECT_EQ(tokens, kPieces);
  EXPECT_TRUE(s.body.ends_with(one("done", "[DONE]")));
  ASSERT_TRUE(producers_ended());
  // Read straight from the store, which has no 50-message limit, and not through the router.
  auto messages = rt_.block_on(fixture_.state.chat_history->get_history("slow"));
  ASSERT_TRUE(messages.has_value());
  ASSERT_EQ(messages->size(), 2U);
  EXPECT_EQ(messages->back().content.size(), kPieces * piece.size());
}

}  // namespace
}  // namespace tessaly::interface::server::testing
