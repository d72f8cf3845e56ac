/*
 * Exercises chat_completion_stream against a local FakeModelServer. Each test builds a CloudNode
 * from endpoint configs, opens a lazy TokenStream and drains it into strings of the form "token:
 * …", "error: …" or "done". The fixture owns the server, the runtime and the node, and build must
 * run before open. Afterwards the server's request log is read to check what was sent. The cases
 * cover endpoint lookup, stream bodies split at awkward bytes, many concurrent streams, the
 * fallback to one non-streaming request, unreadable chunks, time-outs and over-long lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "cloud_node/cloud_node.h"
#include "cloud_node/stream.h"
#include "common/runtime.h"
#include "common/task_group.h"
#include "support/eventually.h"
#include "support/fake_model_server.h"
#include "support/log_capture.h"
#include "support/token_stream_items.h"

namespace tessaly::cloud_node {
namespace {

using namespace std::chrono_literals;
using tessaly::testing::BodyPiece;
using tessaly::testing::chat_reply_json;
using tessaly::testing::chunk_line;
using tessaly::testing::FakeModelServer;
using tessaly::testing::LogCapture;
using tessaly::testing::Reply;
using tessaly::testing::stream_endpoint;
using ::testing::ElementsAre;

// The fake server's handlers are registered on this path, and request counts are taken per path,
// so every check below names it.
constexpr const char* kChat = "/v1/chat/completions";

// Wraps the text as a single "user" message; the exact request body check below shows how it is
// serialised.
std::vector<ChatMessageApi> prompt(std::string text) {
  return {ChatMessageApi{"user", std::move(text)}};
}

// build replaces node_ on each call, so a test may rebuild inside a loop and reuse the same
// server_, whose request count keeps growing across rebuilds.
class TokenStreamTest : public ::testing::Test {
 protected:
  // Runs in the constructor, so it has taken effect before any test builds a node.
  TokenStreamTest() : rt_(2) { tessaly::testing::clear_proxy_environment(); }

  void build(std::vector<LlmEndpoint> endpoints) {
    CloudNodeConfig config;
    config.endpoints = std::move(endpoints);
    config.default_endpoint = "main";
    // The node is bound to one of the runtime's executors; "main" is the default endpoint name,
    // which the tests also pass to open.
    node_ = *CloudNode::create(rt_.next_executor(), std::move(config));
  }
  TokenStream open(std::string name, std::string text = "hi") {
    // The model name is fixed as "test-model", and std::nullopt leaves the body with only model,
    // messages and stream, as the exact body check in StreamsTokensFromPiecesSplitAnywhere shows.
    return chat_completion_stream(node_, std::move(name), "test-model", prompt(std::move(text)),
                                  std::nullopt);
  }
  std::vector<std::string> drain(TokenStream& stream) {
    return tessaly::testing::drain(rt_, stream);
  }

  // Members are destroyed in reverse order: node_ goes first, then rt_, and server_ last, so the
  // server outlives every transfer the node could still hold.
  FakeModelServer server_;
  Runtime rt_;
  std::shared_ptr<CloudNode> node_;
};

TEST_F(TokenStreamTest, UnknownOrDisabledEndpointSendsNothing) {
  build({stream_endpoint("main", server_.base_url()),
         stream_endpoint("off", server_.base_url(), false)});
  // Lookup is case-sensitive: "Main" does not match the endpoint "main".
  auto unknown = open("Main");
  EXPECT_THAT(drain(unknown), ElementsAre("error: Endpoint 'Main' not found"));
  auto disabled = open("off");
  EXPECT_THAT(drain(disabled), ElementsAre("error: Endpoint 'off' is disabled"));
  // Both failures are reported before any connection is made.
  EXPECT_EQ(server_.request_count(), 0U);
}

TEST_F(TokenStreamTest, StreamsTokensFromPiecesSplitAnywhere) {
  // The trailing slashes on the base URL do not reach the request path, which is still exactly
  // kChat below.
  LlmEndpoint e = stream_endpoint("main", server_.base_url() + "//");
  e.api_key = "sk-test";
  build({e});
  // Pieces break inside "data: ", inside a multi-byte character and between CR and LF.
  const std::string body = ": hello\r\n" + chunk_line("caf\xC3\xA9") +
                           chunk_line("\xF0\x9F\x98\x80") + "data: [DONE]\r\n\r\n" +
                           chunk_line("after the end");
  std::vector<std::string> pieces;
  // Points at the second byte of the two-byte character, so the cut falls between its bytes.
  const std::size_t e_acute = body.find("\xC3\xA9") + 1;
  // Two bytes into the four-byte character, so that cut also falls inside it.
  const std::size_t emoji = body.find("\xF0\x9F\x98\x80") + 2;
  // "[DONE]" is 6 bytes, so +6 is the CR and +7 the LF; the cut separates them.
  const std::size_t crlf = body.find("[DONE]\r\n") + 7;
  // +3 splits "dat|a: ". With 0 and body.size() as the outer ends, the six cuts give five pieces.
  const std::size_t cuts[] = {0, body.find("data: ") + 3, e_acute, emoji, crlf, body.size()};
  for (std::size_t i = 0; i + 1 < std::size(cuts); ++i) {
    pieces.push_back(body.substr(cuts[i], cuts[i + 1] - cuts[i]));
  }
  server_.on(kChat, Reply::stream(pieces, 5ms));

  auto stream = open("main", "tell me");
  EXPECT_EQ(server_.request_count(), 0U);  // lazy until the first pull
  // The ": hello" comment line yields no item, and the chunk after the end marker is never turned
  // into a token.
  EXPECT_THAT(drain(stream), ElementsAre("token: caf\xC3\xA9", "token: \xF0\x9F\x98\x80", "done"));
  ASSERT_EQ(server_.request_count(kChat), 1U);
  const auto request = server_.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, kChat);
  // api_key is sent as a Bearer token.
  EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // The request body is compact JSON with its keys in this order, so the comparison is a plain
  // string compare.
  EXPECT_EQ(request.body,
            R"({"model":"test-model","messages":[{"role":"user","content":"tell me"}],)"
            R"("stream":true})");
}

// Each open stream holds a connection to its endpoint for as long as it lasts: far more streams
// than the HTTP client's default cap per host run at once.
TEST_F(TokenStreamTest, StreamsBeyondTheClientsDefaultCapRunAtOnce) {
  LlmEndpoint e = stream_endpoint("main", server_.base_url());
  // Nothing ends by itself while the test runs: a stream beyond the cap would wait for a
  // connection for as long as the test waits.
  e.timeout_secs = 120;
  build({e});
  // Using 44 more than the cap means a per-host limit would leave streams waiting, and
  // peak_connections below would fall short.
  const auto streams = static_cast<std::size_t>(http_client::kDefaultMaxHostConnections) + 44;
  // The head at once, then nothing for far longer than the test lasts.
  server_.on(kChat, Reply::stream({chunk_line("late"), "data: [DONE]\n\n"}, 60s));
  std::vector<TokenStream> opened;
  // All streams are opened before any reader starts.
  for (std::size_t i = 0; i < streams; ++i) opened.push_back(open("main"));
  std::atomic<std::size_t> ended{0};
  TaskGroup readers;
  for (auto& s : opened) {
    readers.spawn(rt_.next_executor(), "test",
                  [](TokenStream& s, std::atomic<std::size_t>& ended) -> asio::awaitable<void> {
                    (void)co_await s.next();
                    ++ended;
                  }(s, ended));
  }
  // Every request must reach the server while all of the streams are still blocked on the 60 s
  // delay.
  EXPECT_TRUE(server_.wait_for_requests(streams, 30s));
  EXPECT_EQ(server_.peak_connections(), streams);
  // Ends every transfer; each stream ends with an error.
  rt_.block_on(node_->http().shutdown());
  (void)tessaly::testing::eventually([&] { return ended.load() >= streams; }, 30s);
  EXPECT_EQ(ended.load(), streams);
}

TEST_F(TokenStreamTest, FallsBackToOnePlainRequestOnAnErrorStatus) {
  build({stream_endpoint("main", server_.base_url())});
  server_.script(kChat, {Reply::text(404, "no streaming here"),
                         Reply::json(200, chat_reply_json("plain answer"))});
  LogCapture logs;
  auto stream = open("main");
  // The fallback reply yields its content as a single token and is not followed by "done".
  EXPECT_THAT(drain(stream), ElementsAre("token: plain answer"));  // no Done after a fallback
  EXPECT_TRUE(
      logs.contains("WARN tessaly::cloud_node: Streaming request failed (404 Not Found), "
                    "falling back to non-streaming: no streaming here"));
  ASSERT_EQ(server_.request_count(kChat), 2U);
  // The second request is the plain one, with "stream" set to false.
  EXPECT_EQ(nlohmann::json::parse(server_.requests().at(1).body)["stream"], false);
}

TEST_F(TokenStreamTest, FallbackWithoutChoicesIsOneEmptyToken) {
  build({stream_endpoint("main", server_.base_url())});
  server_.script(kChat, {Reply::text(503, ""),
                         Reply::json(200, R"({"id":"x","object":"chat.completion","created":1,)"
                                          R"("model":"m","choices":[]})")});
  auto stream = open("main");
  // An empty choices array still yields one token, with empty text.
  EXPECT_THAT(drain(stream), ElementsAre("token: "));
}

TEST_F(TokenStreamTest, ConnectionFailureOnBothRequestsIsOneError) {
  build({stream_endpoint("main", server_.base_url())});
  // Every request on this path has its connection closed, both the streaming one and the fallback.
  server_.on(kChat, Reply::close());
  LogCapture logs;
  auto stream = open("main");
  const auto items = drain(stream);
  ASSERT_EQ(items.size(), 1U);
  EXPECT_THAT(items[0], ::testing::StartsWith("error: Request to '" + server_.base_url() + kChat +
                                              "' failed after 0 retries: "));
  EXPECT_TRUE(logs.contains("WARN tessaly::cloud_node: Streaming connection failed: "));
  EXPECT_TRUE(logs.contains(", falling back to non-streaming"));
  EXPECT_EQ(server_.request_count(kChat), 2U);
}

// Chunks without `created`, as some servers send them: an error, never an empty success.
TEST_F(TokenStreamTest, OnlyUnreadableChunksEndWithAReadError) {
  build({stream_endpoint("main", server_.base_url())});
  // A stream line whose JSON lacks `created`; the expected error below cites column 83 of this
  // line.
  const std::string no_created =
      R"(data: {"id":"c","object":"o","model":"m","choices":[{"index":0,"delta":{"content":"x"}}]})"
      "\n";
  const std::string error = "error: Stream read error: missing field `created` at line 1 column 83";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> items;
  };
  // The stream fails only when no chunk was readable, whether the body simply ends or sends the
  // end marker. One readable chunk makes the unreadable ones be skipped, and the stream then ends
  // normally.
  const Case cases[] = {
      {"end of body", {no_created, no_created}, {error}},
      {"end marker", {no_created, "data: [DONE]\n"}, {error}},
      {"one readable chunk among them",
       {no_created, chunk_line("kept"), no_created, "data: [DONE]\n"},
       {"token: kept", "done"}},
  };
  LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on(kChat, Reply::stream(c.pieces));
    // The server's count spans all cases, so each case checks only its own increment.
    const std::size_t before = server_.request_count(kChat);
    auto stream = open("main");
    EXPECT_EQ(drain(stream), c.items);
    EXPECT_EQ(server_.request_count(kChat), before + 1);  // no fallback
  }
  EXPECT_TRUE(logs.lines().empty());  // skipped chunks are not logged
}

TEST_F(TokenStreamTest, PlainJsonBodyEndsWithDoneOnly) {
  build({stream_endpoint("main", server_.base_url())});
  server_.on(kChat, Reply::json(200, chat_reply_json("not streamed")));
  auto stream = open("main");
  // A plain JSON body to a streaming request gives no tokens, only "done", and triggers no second
  // request.
  EXPECT_THAT(drain(stream), ElementsAre("done"));
  EXPECT_EQ(server_.request_count(kChat), 1U);
}

TEST_F(TokenStreamTest, TimeOutMidStreamKeepsTheTokensSoFar) {
  LlmEndpoint e = stream_endpoint("main", server_.base_url());
  // With a 1 s bound, the 5000 ms pause before the second piece makes the read time out after the
  // first token.
  e.timeout_secs = 1;
  build({e});
  Reply reply = Reply::stream({chunk_line("early")});
  reply.pieces.push_back(BodyPiece{5000ms, chunk_line("too late")});
  server_.on(kChat, reply);
  auto stream = open("main");
  const auto items = drain(stream);
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[0], "token: early");
  EXPECT_THAT(items[1], ::testing::StartsWith("error: Stream read error: "));
  // A time-out after tokens have arrived is reported as an error and does not trigger the
  // plain-request fallback.
  EXPECT_EQ(server_.request_count(kChat), 1U);  // no fallback once streaming
}

TEST_F(TokenStreamTest, AHugeTimeOutStillStreams) {
  // Seconds this large do not fit in milliseconds; the bound must saturate, not wrap.
  for (std::uint64_t secs : {std::uint64_t{10'000'000'000'000'000}, UINT64_MAX}) {
    SCOPED_TRACE(secs);
    LlmEndpoint e = stream_endpoint("main", server_.base_url());
    e.timeout_secs = secs;
    // Rebuilding per iteration means each iteration's endpoint carries its own time-out; the
    // server and its count persist.
    build({e});
    server_.on(kChat, Reply::stream({chunk_line("patient"), "data: [DONE]\n"}));
    const std::size_t before = server_.request_count(kChat);
    auto stream = open("main");
    EXPECT_THAT(drain(stream), ElementsAre("token: patient", "done"));
    EXPECT_EQ(server_.request_count(kChat), before + 1);  // no fallback
  }
}

TEST_F(TokenStreamTest, AnEndlessLineEndsTheStreamWithAReadError) {
  build({stream_endpoint("main", server_.base_url())});
  // One block is 1 MiB with no line break.
  const std::string block(std::size_t{1024} * 1024, 'x');
  std::vector<std::string> pieces = {chunk_line("before")};
  // The limit in the expected error is 16 MiB, so kMaxLineBytes / block.size() is 16 and the
  // inclusive loop appends 17 blocks. That is one block more than a line may hold.
  for (std::size_t i = 0; i <= kMaxLineBytes / block.size(); ++i) pieces.push_back(block);
  server_.on(kChat, Reply::stream(pieces));
  auto stream = open("main");
  // The token sent before the endless line is still delivered before the error.
  EXPECT_THAT(drain(stream), ElementsAre("token: before",
                                         "error: Stream read error: line longer than 16777216 "
                                         "bytes"));
}

}  // namespace
}  // namespace tessaly::cloud_node
