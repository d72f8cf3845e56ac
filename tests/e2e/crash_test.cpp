// Crash durability end to end: the built binary in desktop mode takes chat turns and memory
// writes over HTTP and is killed with SIGKILL at a random moment, a few times. After each
// restart in the same directory its stores open and every write whose request was answered is
// there.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/fake_model_server.h"
#include "support/node.h"
#include "support/process.h"
#include "support/refusing_port.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DesktopNode;
using testing::FakeModelServer;
using testing::kCurl;
using testing::Reply;
using testing::TempDir;

constexpr const char* kSession = "crash";
constexpr const char* kReply = "noted";
constexpr int kRounds = 3;
constexpr int kMaxRequestsPerRound = 400;
const std::string kNever(1, '\0');

// The JSON body of a complete 200 "success" answer, or nothing: refused, cut off or otherwise.
std::optional<json> call(const std::string& path, const std::optional<json>& body = std::nullopt) {
  const auto r = testing::run_curl({"--http1.1"}, path, body, testing::WhenRefused::kFail);
  const auto end = r.out.rfind('\n');
  if (r.exit_status != 0 || end == std::string::npos || r.out.substr(end + 1) != "1.1 200") {
    return std::nullopt;
  }
  json parsed = json::parse(r.out.substr(0, end), nullptr, false);
  if (!parsed.is_object() || parsed.value("status", "") != "success") return std::nullopt;
  return parsed;
}

// What the client saw answered: each turn's two messages as returned, each memory's content.
struct Answered {
  std::vector<json> messages;
  std::vector<std::string> memories;
};

// Alternates chat turns and memory writes until told to stop, counting the answered ones.
void drive(int round, const std::atomic<bool>& stop, std::atomic<int>& count, Answered& answered) {
  for (int i = 0; i < kMaxRequestsPerRound && !stop; ++i) {
    const std::string text = fmt::format("round {} request {}", round, i);
    if (i % 2 == 1) {
      if (call("/run_inference", json{{"prompt", text}})) {
        answered.memories.push_back("Mission Started: " + text);
        ++count;
      }
      continue;
    }
    const auto turn = call("/chat", json{{"message", text}, {"session_id", kSession}});
    if (!turn) continue;
    // The turn's own two messages end the answer's window.
    const json& m = (*turn)["messages"];
    const std::size_t n = m.size();
    if (n < 2 || m[n - 2]["content"] != text || m[n - 1]["role"] != "assistant" ||
        m[n - 1]["content"] != kReply) {
      ADD_FAILURE() << "answered turn without its two messages: " << turn->dump();
      continue;
    }
    answered.messages.push_back(m[n - 2]);
    answered.messages.push_back(m[n - 1]);
    ++count;
  }
}

// The stores open (the node gets as far as its last start line), then it serves: the first
// read is retried while the listener is not bound yet.
bool serving(DesktopNode& node) {
  return node.process().wait_for_output("Press Ctrl+C to stop", 60s) &&
         testing::eventually([] { return call("/memories").has_value(); }, 10s, 25ms);
}

void expect_kept(const Answered& answered) {
  const auto history = call(fmt::format("/chat/history?session_id={}&limit=100000", kSession));
  const auto memories = call("/memories");
  ASSERT_TRUE(history && memories);
  std::map<std::string, json> stored;
  for (const json& m : (*history)["messages"]) stored.emplace(m["id"], m);
  for (const json& m : answered.messages) {
    const auto found = stored.find(m["id"]);
    ASSERT_NE(found, stored.end()) << "answered message lost: " << m.dump();
    EXPECT_EQ(found->second, m);
  }
  std::set<std::string> contents;
  for (const json& e : (*memories)["memories"]) contents.insert(e["content"]);
  for (const auto& c : answered.memories) {
    EXPECT_TRUE(contents.contains(c)) << "answered memory lost: " << c;
  }
}

TEST(CrashDurability, AnsweredWritesOutliveSigkill) {
  if (!std::filesystem::exists(kCurl)) GTEST_SKIP() << "curl is not installed";
  // The node's fixed ports (5001, and 11434 where it asks for plans) belong to this test alone
  // in a private network namespace when one can be made; without one it runs on the shared
  // loopback.
  if (!testing::in_own_namespace("CrashDurability.*", 240s,
                                 testing::WithoutNamespace::kSharedLoopback)) {
    return;
  }
  testing::clear_proxy_environment();
  // Refused at once, so the planner falls back to its keyword table without waiting.
  const testing::RefusingPort local_model(11434);
  FakeModelServer endpoint;
  endpoint.on("/v1/chat/completions", Reply::json(200, testing::chat_reply_json(kReply)));
  TempDir dir;
  testing::write_node_config(dir.path(), endpoint);

  const char* given = std::getenv("TESSALY_CRASH_SEED");
  const auto seed = given != nullptr ? std::strtoul(given, nullptr, 10) : std::random_device{}();
  std::cout << "kill delays seeded with " << seed << " (TESSALY_CRASH_SEED repeats them)\n";
  std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
  std::uniform_int_distribution<int> delay_ms(50, 500);

  Answered answered;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    DesktopNode node(dir.path());
    ASSERT_TRUE(serving(node)) << node.process().wait(0ms).out;
    expect_kept(answered);
    std::atomic<bool> stop{false};
    std::atomic<int> count{0};
    std::thread client([&] { drive(round, stop, count, answered); });
    // The random moment comes once a turn and a memory write are answered, so every round
    // has some to lose. The node's output is read while waiting (for a NUL it never prints),
    // so it never blocks on a full pipe.
    for (int i = 0; i < 600 && count < 2; ++i) (void)node.process().wait_for_output(kNever, 50ms);
    const auto delay = std::chrono::milliseconds(delay_ms(random));
    (void)node.process().wait_for_output(kNever, delay);
    node.process().send_signal(SIGKILL);
    stop = true;
    client.join();
    EXPECT_EQ(node.process().wait(20s).signal, SIGKILL);
    std::cout << fmt::format("round {}: killed after {} ms, {} messages and {} memories answered\n",
                             round, delay.count(), answered.messages.size(),
                             answered.memories.size());
  }
  DesktopNode node(dir.path());
  ASSERT_TRUE(serving(node)) << node.process().wait(0ms).out;
  expect_kept(answered);
  EXPECT_FALSE(answered.messages.empty());
  EXPECT_FALSE(answered.memories.empty());
  const auto stopped = node.stop();
  EXPECT_EQ(stopped.exit_status, 0) << stopped.err;
}

}  // namespace
}  // namespace tessaly
