/*
 * Checks the brain's decompose_mission and think calls against a fake server that answers on
 * /api/generate. The tests pin the parsed sub-tasks, the exact POST body and the error texts for
 * HTTP failures, malformed replies, oversize bodies, timeouts and refused connections. Each test
 * builds its own server and brain through the BrainTest fixture and waits on the asynchronous call
 * with runtime_.block_on. Transport and reply-envelope failures carry one message prefix, and
 * failures reading the model's answer carry another.
 */
#include "mission_engine/ollama_brain.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "brain_fixture.h"
#include "support/fake_model_server.h"
#include "support/log_capture.h"

namespace tessaly::mission_engine {
namespace {

using testing::FakeModelServer;
using testing::Reply;

// The generate reply of the local model server around `response`.
std::string generate_reply(const std::string& response) {
  // ordered_json keeps members in insertion order, so the body is reproducible. The extra members
  // model, created_at and done are still accepted, which shows the reply reader ignores members it
  // does not need.
  nlohmann::ordered_json j;
  j["model"] = "llama3.2:1b";
  j["created_at"] = "2026-01-05T09:30:00Z";
  j["response"] = response;
  j["done"] = true;
  return j.dump();
}

// The model answer wraps a fenced JSON block in chat text. Its second task names index 5, which
// does not exist, and that index still becomes an id.
const char* const kTwoTasks =
    "Sure, here it is.\n```json\n{\"tasks\": [{\"description\": \"Look it up\", "
    "\"required_capabilities\": [\"web_search\"], \"estimated_duration\": 300, \"priority\": 1, "
    "\"dependencies\": []}, {\"description\": \"Write it\", \"required_capabilities\": "
    "[\"text_generation\", \"x\"], \"estimated_duration\": 600, \"priority\": 2, "
    "\"dependencies\": [0, 5]}]}\n```\nGood luck!";

class OllamaBrainTest : public BrainTest {};

TEST_F(OllamaBrainTest, FencedReplyBecomesSubTasksAndTheRequestIsExact) {
  FakeModelServer server;
  server.on("/api/generate", Reply::json(200, generate_reply(kTwoTasks)));
  auto brain = brain_at(server.port());
  testing::LogCapture log;
  const std::string mission = "Plan a \"garden\"\nfor spring";
  auto tasks = runtime_.block_on(brain->decompose_mission(mission));
  ASSERT_TRUE(tasks) << tasks.error().message();
  ASSERT_EQ(tasks->size(), 2U);
  // The eight-character prefix is drawn per call, so the test reads it back from the first id and
  // builds the expected ids as prefix_index.
  const std::string prefix = (*tasks)[0].id.substr(0, 8);
  EXPECT_EQ((*tasks)[0], (SubTask{prefix + "_0", "Look it up", {"web_search"}, 300, 1, {}}));
  EXPECT_EQ((*tasks)[1], (SubTask{prefix + "_1",
                                  "Write it",
                                  {"text_generation", "x"},
                                  600,
                                  2,
                                  {prefix + "_0", prefix + "_5"}}));
  // The newline in the mission appears as an escaped backslash-n in the log event, while the
  // prompt below carries it raw.
  EXPECT_EQ(log.events(),
            std::vector<std::string>{
                "INFO tessaly::mission_engine::ollama_brain: OllamaBrain decomposing mission: "
                "Plan a \"garden\"\\nfor spring"});

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/generate");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The prompt is the decomposition template with the mission inserted verbatim, quotes and
  // newline included. The body then JSON-encodes it between model and stream:false, in that order.
  const std::string prompt =
      "Plan the following mission as a JSON array of tasks.\n\nMISSION: " + mission +
      "\n\nOUTPUT ONLY A VALID JSON OBJECT. NO MARKDOWN. NO BACKTICKS.\n{\n  \"tasks\": [\n    {\n"
      "      \"description\": \"task description\",\n"
      "      \"required_capabilities\": [\"web_search\"],\n"
      "      \"estimated_duration\": 300,\n      \"priority\": 1,\n      \"dependencies\": []\n"
      "    }\n  ]\n}\n\nRules:\n- priority: 1-5\n- duration: seconds\n"
      "- dependencies: array of indices (e.g. [0])\n- NO duplicate keys.\n- NO extra text.\n"
      "- ONLY valid JSON.";
  EXPECT_EQ(requests[0].body, R"({"model":"llama3.2:1b","prompt":)" +
                                  nlohmann::json(prompt).dump() + R"(,"stream":false})");
}

// A new id prefix is drawn on each call, even for the same mission and the same reply.
TEST_F(OllamaBrainTest, ConsecutiveCallsDrawNewPrefixes) {
  FakeModelServer server;
  server.on("/api/generate", Reply::json(200, generate_reply(kTwoTasks)));
  auto brain = brain_at(server.port());
  auto a = runtime_.block_on(brain->decompose_mission("m"));
  auto b = runtime_.block_on(brain->decompose_mission("m"));
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)[0].id, (*b)[0].id);
}

// HTTP and envelope errors start with "Ollama generation failed: ". A 404 carries its body text,
// and a 500 with no body falls back to the status line. Answer-level errors start with "Failed to
// parse LLM JSON" and end with the raw answer. Positional arrays are refused for both the reply
// record and the tasks.
TEST_F(OllamaBrainTest, FailuresCarryTheirTexts) {
  struct Case {
    std::string name;
    Reply reply;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"404 with an error body",
       Reply::json(404, R"({"error":"model 'llama3.2:1b' not found, try pulling it first"})"),
       R"(Ollama generation failed: {"error":"model 'llama3.2:1b' not found, try pulling it first"})"},
      {"500 without a body", Reply::text(500, ""),
       "Ollama generation failed: 500 Internal Server Error"},
      {"reply without a response member", Reply::json(200, R"({"model":"llama3.2:1b"})"),
       "Ollama generation failed: missing field `response` at line 1 column 23"},
      {"reply that is not JSON", Reply::text(200, "hello"),
       "Ollama generation failed: expected value at line 1 column 1"},
      {"model answer that is not a task list", Reply::json(200, generate_reply("{\"tasks\": 3}")),
       "Failed to parse LLM JSON: invalid type: integer `3`, expected a sequence at line 1 "
       "column 11 - Raw: {\"tasks\": 3}"},
      {"model answer with a positional task",
       Reply::json(200, generate_reply(R"({"tasks": [["d", [], 1, 1, []]]})")),
       "Failed to parse LLM JSON: invalid type: sequence, expected struct LlmSubTask at line 1 "
       R"(column 11 - Raw: {"tasks": [["d", [], 1, 1, []]]})"},
      {"positional generate reply", Reply::json(200, R"(["{\"tasks\": []}"])"),
       "Ollama generation failed: invalid type: sequence, expected struct GenerateReply at line "
       "1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh server and brain, so one case's route cannot answer another.
    FakeModelServer server;
    server.on("/api/generate", c.reply);
    auto brain = brain_at(server.port());
    auto tasks = runtime_.block_on(brain->decompose_mission("m"));
    ASSERT_FALSE(tasks);
    EXPECT_EQ(tasks.error().message(), c.error);
  }
}

// A reply body of up to 4 MiB is read; one byte more is refused before any decoding, whatever
// the status.
TEST_F(OllamaBrainTest, ReplyBodyIsBounded) {
  // The body is valid JSON of exactly size bytes: the fixed header, then size minus header length
  // minus 2 letters x, then the two closing bytes. The padding member is ignored on decoding.
  const auto body_of_size = [](std::size_t size) {
    std::string body = R"({"response":"{\"tasks\": []}","padding":")";
    body += std::string(size - body.size() - 2, 'x');
    body += "\"}";
    return body;
  };
  const std::string refused = "Ollama generation failed: response body larger than 4194304 bytes";
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> error;
  };
  // Only the exactly-bound body decodes, to an empty task list. Anything one byte longer is
  // refused with the same text, whether or not it is JSON and even with status 500.
  const Case cases[] = {
      {"exactly the bound", Reply::json(200, body_of_size(kMaxReplyBytes)), std::nullopt},
      {"one byte over", Reply::json(200, body_of_size(kMaxReplyBytes + 1)), refused},
      {"far over, not JSON", Reply::text(200, std::string(2 * kMaxReplyBytes, '[')), refused},
      {"an error answer over", Reply::text(500, std::string(kMaxReplyBytes + 1, 'e')), refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelServer server;
    server.on("/api/generate", c.reply);
    auto brain = brain_at(server.port());
    auto tasks = runtime_.block_on(brain->decompose_mission("m"));
    if (c.error) {
      ASSERT_FALSE(tasks);
      EXPECT_EQ(tasks.error().message(), *c.error);
    } else {
      ASSERT_TRUE(tasks) << tasks.error().message();
      EXPECT_TRUE(tasks->empty());
    }
  }
}

TEST_F(OllamaBrainTest, SilentServerTimesOut) {
  FakeModelServer server;
  Reply silent = Reply::json(200, generate_reply("{\"tasks\": []}"));
  silent.delay = std::chrono::seconds(5);
  server.on("/api/generate", silent);
  // The fake server waits 5 seconds against a 200 ms client timeout. Finishing in under 5 seconds
  // shows the client gave up instead of waiting for the reply.
  auto brain = brain_at(server.port(), std::chrono::milliseconds(200));
  const auto started = std::chrono::steady_clock::now();
  auto tasks = runtime_.block_on(brain->decompose_mission("m"));
  ASSERT_FALSE(tasks);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(tasks.error().message().starts_with("Ollama generation failed: "))
      << tasks.error().message();
  EXPECT_NE(tasks.error().message().find("timed out"), std::string::npos)
      << tasks.error().message();
}

TEST_F(OllamaBrainTest, RefusedPort) {
  // Nothing listens on this port, so the request fails while sending and the error keeps the
  // transport prefix.
  auto brain = brain_at(refused_port());
  auto tasks = runtime_.block_on(brain->decompose_mission("m"));
  ASSERT_FALSE(tasks);
  EXPECT_TRUE(tasks.error().message().starts_with("Ollama generation failed: error sending "))
      << tasks.error().message();
}

// think sends the caller's prompt without the decomposition template and returns the model's
// response text untrimmed, surrounding spaces and newline included, without logging anything.
TEST_F(OllamaBrainTest, ThinkSendsThePromptAloneAndKeepsTheAnswer) {
  FakeModelServer server;
  server.on("/api/generate", Reply::json(200, generate_reply("  an answer\n")));
  auto brain = brain_at(server.port());
  testing::LogCapture log;
  auto answer = runtime_.block_on(brain->think("What is 2+2?"));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "  an answer\n");
  EXPECT_TRUE(log.lines().empty());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].body, R"({"model":"llama3.2:1b","prompt":"What is 2+2?","stream":false})");
}

}  // namespace
}  // namespace tessaly::mission_engine
