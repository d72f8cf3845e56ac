// Chat over HTTP end to end: the built binary in desktop mode, in a fresh working directory
// whose configuration points its one endpoint at the fake model server; reached with curl over
// both protocols and with a raw socket for a client that leaves.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/eventually.h"
#include "support/fake_model_server.h"
#include "support/node.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::chunk_line;
using testing::curl;
using testing::DesktopNode;
using testing::eventually;
using testing::FakeModelServer;
using testing::kCurl;
using testing::Reply;
using testing::TempDir;

// Every test installs its reply for this path on the fake endpoint before the node sends any
// request.
constexpr const char* kCompletions = "/v1/chat/completions";
// The data of the meta event for a turn routed to the configured endpoint, which the stream cases
// compare verbatim.
const std::string kMeta = R"({"fallback":false,"model":"default/default","task_type":"general"})";

// The JSON body of a 200 answer over HTTP/1.1.
json curl_json(const std::string& path, const std::optional<json>& body = std::nullopt) {
  // curl's output ends with a line holding the protocol version and status, such as "1.1 200". The
  // body is everything before that last line feed.
  const std::string out = curl({"--http1.1"}, path, body);
  const auto end = out.rfind('\n');
  EXPECT_EQ(out.substr(end + 1), "1.1 200");
  return json::parse(out.substr(0, end));
}

json history(const std::string& session) {
  return curl_json("/chat/history?session_id=" + session);
}

class ChatEndToEnd : public ::testing::Test {
 protected:
  // The constructor body runs after both members are built, so the configuration can name the fake
  // server before any node starts.
  ChatEndToEnd() { testing::write_node_config(dir_.path(), endpoint_); }

  void SetUp() override {
    if (!std::filesystem::exists(kCurl)) GTEST_SKIP() << "curl is not installed";
  }

  FakeModelServer endpoint_;
  TempDir dir_;
};

TEST_F(ChatEndToEnd, ChatTurnsAreStoredAndOutliveARestart) {
  endpoint_.on(kCompletions, Reply::json(200, testing::chat_reply_json("hi there")));
  {
    DesktopNode node(dir_.path());
    ASSERT_TRUE(node.ready());
    // message_count 2 is the user message plus the reply.
    const json first = curl_json("/chat", json{{"message", "hello"}, {"session_id", "e2e"}});
    EXPECT_EQ(first["status"], "success");
    EXPECT_EQ(first["session_id"], "e2e");
    EXPECT_EQ(first["model"], "default/default");
    EXPECT_EQ(first["fallback"], false);
    EXPECT_EQ(first["task_type"], "general");
    ASSERT_EQ(first["message_count"], 2);
    EXPECT_EQ(first["messages"][1]["content"], "hi there");
    EXPECT_EQ(history("e2e")["messages"], first["messages"]);

    // Choosing a model by its configured name reports that name, still with fallback false, and
    // adds two more messages to the session.
    const json named = curl_json(
        "/chat", json{{"message", "again"}, {"session_id", "e2e"}, {"model", "glm-5.1:cloud"}});
    EXPECT_EQ(named["model"], "glm-5.1:cloud");
    EXPECT_EQ(named["fallback"], false);
    EXPECT_EQ(named["message_count"], 4);
    // The named model's request carried the configured model name and the prompt alone.
    const json sent = json::parse(endpoint_.requests().back().body);
    EXPECT_EQ(sent["model"], "glm-5.1:cloud");
    EXPECT_EQ(sent["messages"], json::parse(R"([{"role":"user","content":"again"}])"));
  }
  // The first node was destroyed with its block, so this history must come from storage.
  DesktopNode node(dir_.path());
  ASSERT_TRUE(node.ready());
  const json kept = history("e2e");
  ASSERT_EQ(kept["count"], 4);
  EXPECT_EQ(kept["messages"][0]["content"], "hello");
  // Stored metadata holds strings, so fallback is "false" here rather than the boolean in the
  // response.
  EXPECT_EQ(kept["messages"][3]["metadata"],
            (json{{"fallback", "false"}, {"model", "glm-5.1:cloud"}, {"task_type", "general"}}));

  // A failing endpoint: every General candidate fails, and the turn still succeeds.
  endpoint_.on(kCompletions, Reply::text(500, "down"));
  const json failed = curl_json("/chat", json{{"message", "still there?"}, {"session_id", "e2e"}});
  EXPECT_EQ(failed["status"], "success");
  EXPECT_EQ(failed["model"], "none");
  EXPECT_EQ(failed["fallback"], true);
  ASSERT_EQ(failed["message_count"], 6);
  EXPECT_EQ(failed["messages"][4]["content"], "still there?");
  // Routing fails on every candidate, but the turn still succeeds: both messages are stored and
  // the reply explains the failure.
  EXPECT_EQ(failed["messages"][5]["content"],
            "I received your message but couldn't route to a model: All 2 candidate models "
            "failed for task type 'general'");
  EXPECT_EQ(failed["messages"][5]["metadata"],
            (json{{"fallback", "true"}, {"model", "none"}, {"task_type", "general"}}));
  EXPECT_EQ(history("e2e")["count"], 6);
}

// One server-sent event as the node emits it: an event line, a data line, then a blank line.
std::string one(std::string_view name, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

// Each piece becomes an endpoint chunk line. With end false, the closing [DONE] line is left out.
Reply streamed(const std::vector<std::string>& pieces, bool end = true) {
  std::vector<std::string> lines;
  for (const auto& p : pieces) lines.push_back(chunk_line(p));
  if (end) lines.push_back("data: [DONE]\n\n");
  return Reply::stream(std::move(lines));
}

TEST_F(ChatEndToEnd, StreamedTurnsOverBothProtocols) {
  DesktopNode node(dir_.path());
  ASSERT_TRUE(node.ready());
  Reply cut = streamed({"a", "b"}, false);
  // A declared length the body never reaches: the read fails after two pieces.
  cut.headers.emplace_back("Content-Length", "100000");
  const std::string head = one("session", "st") + one("meta", kMeta);
  const std::string done = one("done", "[DONE]");
  // A piece holding a line feed must arrive as two data lines of one event, because a line feed
  // would otherwise end the data field.
  const struct {
    const char* name;
    Reply reply;
    std::string events;
    std::string stored;
  } cases[] = {
      {"three pieces", streamed({"Hel", "lo", "!"}),
       head + one("token", "Hel") + one("token", "lo") + one("token", "!") + done, "Hello!"},
      {"an error after two pieces", cut,
       head + one("token", "a") + one("token", "b") + one("error", "Stream error: …") + done, "ab"},
      {"a piece holding a line feed", streamed({"x\ny"}),
       head + "event: token\ndata: x\ndata: y\n\n" + done, "x\ny"},
  };
  int turn = 0;
  for (const auto& c : cases) {
    // Each case runs over HTTP/1.1 and over HTTP/2 with prior knowledge. Every run adds a user and
    // an assistant message to session st, so turn grows by 2.
    for (const std::string version : {"1.1", "2"}) {
      SCOPED_TRACE(std::string(c.name) + " over HTTP/" + version);
      endpoint_.on(kCompletions, c.reply);
      const std::string flag = version == "2" ? "--http2-prior-knowledge" : "--http1.1";
      std::string out =
          curl({flag, "-i"}, "/chat/stream", json{{"message", "hi"}, {"session_id", "st"}});
      EXPECT_THAT(out, ::testing::ContainsRegex("content-type: text/event-stream\r\n"));
      EXPECT_THAT(out, ::testing::ContainsRegex("cache-control: no-cache\r\n"));
      EXPECT_THAT(out, ::testing::ContainsRegex("access-control-allow-origin: \\*\r\n"));
      const auto body = out.find("\r\n\r\n");
      ASSERT_NE(body, std::string::npos);
      // The text after "Stream error: " is not fixed by this test, so it is replaced by a constant
      // before comparing.
      out = std::regex_replace(out.substr(body + 4), std::regex("Stream error: [^\n]+"),
                               "Stream error: …");
      EXPECT_EQ(out, c.events + "\n" + version + " 200");
      turn += 2;
      const json messages = history("st")["messages"];
      ASSERT_EQ(messages.size(), static_cast<std::size_t>(turn));
      // The stored answer joins the pieces delivered before any error, such as "ab" for the cut
      // stream.
      EXPECT_EQ(messages.back()["content"], c.stored);
      EXPECT_EQ(messages.back()["metadata"],
                (json{{"model", "default/default"}, {"task_type", "general"}}));
    }
  }
}

TEST_F(ChatEndToEnd, ClientThatLeavesMidAnswerEndsTheEndpointTransfer) {
  std::vector<std::string> pieces;
  // 300 pieces sent 20 ms apart keep the answer going for about six seconds, long enough for the
  // client to leave partway through.
  for (int i = 0; i < 300; ++i) pieces.push_back(fmt::format("<{}>", i));
  Reply slow = streamed(pieces);
  for (auto& p : slow.pieces) p.delay = 20ms;
  endpoint_.on(kCompletions, slow);
  DesktopNode node(dir_.path());
  ASSERT_TRUE(node.ready());
  // Reached once, so the node is serving before the raw connection.
  EXPECT_EQ(history("left")["count"], 0);
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    // 5001 is the server port in the default configuration.
    socket.connect({boost::asio::ip::make_address_v4("127.0.0.1"), 5001});
    // A 30-second receive timeout turns a stalled read into an error instead of a hung test.
    const timeval bound{30, 0};
    ASSERT_EQ(::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound),
              0);
    const std::string body = R"({"message":"hi","session_id":"left"})";
    boost::asio::write(socket, boost::asio::buffer(fmt::format(
                                   "POST /chat/stream HTTP/1.1\r\nhost: t\r\ncontent-type: "
                                   "application/json\r\ncontent-length: {}\r\n\r\n{}",
                                   body.size(), body)));
    std::string seen;
    std::array<char, 4096> chunk{};
    // Reads until piece <2> has arrived, at most 1000 reads. Leaving the block then closes the
    // socket while the answer is still streaming.
    for (int i = 0; i < 1000 && seen.find("<2>") == std::string::npos; ++i) {
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
      ASSERT_FALSE(ec) << ec.message();
      seen.append(chunk.data(), n);
    }
  }
  // The endpoint sees its connection closed long before its last piece.
  ASSERT_TRUE(endpoint_.wait_for_closed(1, 30s));
  // No reply reached its end, so the node passed the client's departure on by closing its own
  // connection.
  EXPECT_EQ(endpoint_.replies_finished(), 0U);
  // The answer so far is stored once the producer has seen its send fail.
  json messages;
  // Polls every 50 ms for up to 10 s, because the answer is stored only after the producer's send
  // has failed.
  ASSERT_TRUE(eventually(
      [&] {
        messages = history("left")["messages"];
        return messages.size() == 2;
      },
      10s, 50ms))
      << messages;
  const std::string answer = messages[1]["content"];
  std::string expected;
  int count = 0;
  while (expected.size() < answer.size()) expected += fmt::format("<{}>", count++);
  EXPECT_EQ(answer, expected);
  EXPECT_GE(count, 3);
  EXPECT_LT(count, 300);
}

}  // namespace
}  // namespace tessaly
