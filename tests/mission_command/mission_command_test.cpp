/*
 * Runs cmd_mission end to end in a fresh working directory with stdout captured, while the local
 * model port refuses connections. Planning therefore reports a failed LLM decomposition and prints
 * a keyword plan, which the tests compare line by line. The stored entry in ./tessaly_memory.db is
 * opened afresh afterwards to check the plan JSON and its key order. A store held open by the test
 * stops the command right after the header.
 */
#include "main/mission_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime.h"
#include "memory_store/memory_store.h"
#include "support/fake_model_server.h"
#include "support/log_capture.h"
#include "support/refusing_port.h"
#include "support/temp_dir.h"

namespace tessaly::cli {
namespace {

namespace fs = std::filesystem;

// Runs in a fresh working directory with the local model server's port refusing connections.
class MissionCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // If the port cannot be held, another program might answer on it, so the test is skipped.
    if (!model_port_.ok()) GTEST_SKIP() << "port 11434 is in use by another program";
    testing::clear_proxy_environment();
    old_cwd_ = fs::current_path();
    // The command uses a relative database path, so each test's database lands in its own
    // temporary directory.
    fs::current_path(dir_.path());
  }
  void TearDown() override {
    // old_cwd_ stays empty when SetUp skipped before saving it, so nothing is restored then.
    if (!old_cwd_.empty()) fs::current_path(old_cwd_);
  }

  struct Run {
    Result<void> result;
    std::string out;
  };
  // Stdout is captured around the command alone and returned even when the command fails.
  Run run(const std::string& name, const std::optional<std::string>& params) {
    ::testing::internal::CaptureStdout();
    Result<void> result = cmd_mission(runtime_, name, params);
    return {std::move(result), ::testing::internal::GetCapturedStdout()};
  }

  // Opens the same relative path the command uses; call it only after a run has finished, as a
  // held database makes the open fail.
  static std::vector<memory_store::MemoryEntry> entries() {
    auto store = memory_store::MemoryStore::with_storage_path("./tessaly_memory.db");
    EXPECT_TRUE(store) << store.error().message();
    if (!store) return {};
    auto all = store->get_all();
    EXPECT_TRUE(all) << all.error().message();
    return all ? *all : std::vector<memory_store::MemoryEntry>{};
  }

  testing::RefusingPort model_port_{11434};
  testing::TempDir dir_;
  fs::path old_cwd_;
  Runtime runtime_{2};
};

TEST_F(MissionCommandTest, KeywordPlanPrintedAndStored) {
  testing::LogCapture log;
  const Run r = run("research and write a report", std::nullopt);
  ASSERT_TRUE(r.result) << r.result.error().report();

  const auto stored = entries();
  ASSERT_EQ(stored.size(), 1U);
  const std::string prefix = "Mission Plan for research and write a report: ";
  // The content is the prefix followed by the plan pretty-printed with two-space indents.
  ASSERT_TRUE(stored[0].content.starts_with(prefix + "{\n  \"mission_id\": ")) << stored[0].content;
  EXPECT_TRUE(stored[0].tags.empty());
  EXPECT_TRUE(stored[0].metadata.empty());
  // ordered_json keeps keys in document order, so the keys vector checks the order they were
  // written.
  const auto plan = nlohmann::ordered_json::parse(stored[0].content.substr(prefix.size()));
  std::vector<std::string> keys;
  for (const auto& [key, value] : plan.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"mission_id", "main_objective", "sub_tasks", "dependencies",
                                      "estimated_duration", "priority", "context_tags"}));
  EXPECT_EQ(plan["main_objective"], "research and write a report");
  EXPECT_EQ(plan["estimated_duration"], 1020);
  EXPECT_EQ(plan["context_tags"], nlohmann::ordered_json::array({"research", "writing"}));
  ASSERT_EQ(plan["sub_tasks"].size(), 3U);
  // An empty dependency list is written as "[]".
  EXPECT_NE(stored[0].content.find("\"dependencies\": []"), std::string::npos);

  const std::string id0 = plan["sub_tasks"][0]["id"];
  const std::string id1 = plan["sub_tasks"][1]["id"];
  const std::string id2 = plan["sub_tasks"][2]["id"];
  // Sub-task ids end with their index and a keyword.
  EXPECT_TRUE(id0.ends_with("_0_research"));
  EXPECT_EQ(r.out,
            "\n=== Tessaly: Executing Intelligent Mission ===\n\n"
            "  Mission: research and write a report\n"
            "\n  [Thinking] Tessaly is analyzing the mission...\n"
            "\n✓ Strategic Plan Formulated:\n"
            "  Mission ID: " +
                plan["mission_id"].get<std::string>() +
                "\n"
                "  Priority:   1\n"
                "  Subtasks:\n"
                "    1. [" +
                id0 +
                "] Conduct research on the topic\n"
                "       Capabilities needed: [\"web_search\", \"information_retrieval\"]\n"
                "    2. [" +
                id1 +
                "] Create the requested content\n"
                "       Capabilities needed: [\"text_generation\", \"creative_writing\"]\n"
                "    3. [" +
                id2 +
                "] Review and finalize all work\n"
                "       Capabilities needed: [\"quality_assurance\"]\n"
                "\n✓ Mission stored in persistent memory (local store)\n"
                "✓ Ready for execution loop\n\n");
  // The warning shows the model path was tried and failed against the refusing port before the
  // keyword plan was used.
  EXPECT_TRUE(log.contains("WARN tessaly::mission_engine::planner: LLM decomposition failed"));
  EXPECT_TRUE(log.contains("INFO tessaly::memory_store: Storing memory entry: " + stored[0].id));
}

TEST_F(MissionCommandTest, ParamsLineOnlyWhenGiven) {
  testing::LogCapture quiet(log::Filter::nothing());
  // An empty params string still prints the Params line, with nothing after it.
  const Run with_empty = run("hello", std::string());
  ASSERT_TRUE(with_empty.result);
  EXPECT_NE(with_empty.out.find("  Mission: hello\n  Params:  \n\n  [Thinking]"), std::string::npos)
      << with_empty.out;
  const Run with_text = run("hello", std::string("{\"a\": 1}"));
  ASSERT_TRUE(with_text.result);
  EXPECT_NE(with_text.out.find("  Params:  {\"a\": 1}\n"), std::string::npos);
  const Run without = run("hello", std::nullopt);
  ASSERT_TRUE(without.result);
  EXPECT_EQ(without.out.find("Params"), std::string::npos);

  // Each of the three runs stores its own entry, and repeated runs with the same name get
  // different mission ids.
  const auto stored = entries();
  ASSERT_EQ(stored.size(), 3U);
  EXPECT_NE(stored[0].id, stored[1].id);
  const std::string prefix = "Mission Plan for hello: ";
  std::vector<std::string> mission_ids;
  for (const auto& e : stored) {
    ASSERT_TRUE(e.content.starts_with(prefix));
    mission_ids.push_back(nlohmann::json::parse(e.content.substr(prefix.size()))["mission_id"]);
  }
  EXPECT_NE(mission_ids[0], mission_ids[1]);
  EXPECT_NE(mission_ids[1], mission_ids[2]);
}

TEST_F(MissionCommandTest, HeldStoreEndsAfterTheHeader) {
  // holder keeps the database open, so the command's own open fails.
  auto holder = memory_store::MemoryStore::with_storage_path("./tessaly_memory.db");
  ASSERT_TRUE(holder) << holder.error().message();
  testing::LogCapture quiet(log::Filter::nothing());
  const Run r = run("hello", std::string("p"));
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().message().starts_with(
      "Failed to initialize memory store: Failed to open memory database: "))
      << r.result.error().message();
  // The store's open error arrives folded into one message with no separate causes.
  EXPECT_TRUE(r.result.error().causes().empty());
  EXPECT_EQ(r.out,
            "\n=== Tessaly: Executing Intelligent Mission ===\n\n  Mission: hello\n  Params:  p\n");
}

}  // namespace
}  // namespace tessaly::cli
