// `tessaly mission` as a user runs it: the built binary in an empty working directory.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "memory_store/memory_store.h"
#include "support/node.h"
#include "support/process.h"
#include "support/refusing_port.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

using testing::ProcessOptions;
using testing::run_process;

// Runs `tessaly mission` from the built binary in an empty temporary directory while a
// RefusingPort holds port 11434. The planner's model request therefore fails, and its keyword
// fallback makes the plan. The first test opens the store file the run left behind and finds one
// entry: a prefix followed by the plan as JSON with three sub-tasks. It then checks that printed
// lines and log lines appear in order on stdout, using ids read from that entry. The second test
// holds the store open itself, so the run must exit 1 with a one-line error after the mission
// header.
class MissionE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!model_port_.ok()) GTEST_SKIP() << "port 11434 is in use by another program";
    options_ = testing::node_options(dir_.path());
  }

  // Nothing listens on the model server's port: the keyword planner answers at once.
  testing::RefusingPort model_port_{11434};
  testing::TempDir dir_;
  ProcessOptions options_;
};

TEST_F(MissionE2e, PlansWithoutAModelServerAndStoresThePlan) {
  const auto r =
      run_process(TESSALY_BINARY, {"mission", "-n", "research and write a report"}, options_);
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");

  auto store = memory_store::MemoryStore::with_storage_path((dir_ / "tessaly_memory.db").string());
  ASSERT_TRUE(store) << store.error().message();
  const auto entries = store->get_all();
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 1U);
  const std::string prefix = "Mission Plan for research and write a report: ";
  ASSERT_TRUE((*entries)[0].content.starts_with(prefix));
  const auto plan = nlohmann::json::parse((*entries)[0].content.substr(prefix.size()));
  ASSERT_EQ(plan["sub_tasks"].size(), 3U);

  // Printed lines and log lines share standard output, in the order they happened.
  const std::vector<std::string> in_order = {
      ("\n=== Tessaly: Executing Intelligent Mission ===\n\n  Mission: research and write a "
       "report\n"),
      " INFO tessaly::mission_engine::planner: Initializing Strategic Planner with OllamaBrain\n",
      "\n  [Thinking] Tessaly is analyzing the mission...\n",
      " INFO tessaly::mission_engine: Parsing user input: research and write a report\n",
      (" WARN tessaly::mission_engine::planner: LLM decomposition failed (Ollama generation "
       "failed: "),
      " INFO tessaly::mission_engine::planner: Keyword fallback produced 3 tasks\n",
      "\n✓ Strategic Plan Formulated:\n  Mission ID: " + plan["mission_id"].get<std::string>() +
          "\n  Priority:   1\n  Subtasks:\n    1. [" +
          plan["sub_tasks"][0]["id"].get<std::string>() + "] Conduct research on the topic\n",
      "       Capabilities needed: [\"quality_assurance\"]\n",
      " INFO tessaly::memory_store: Storing memory entry: " + (*entries)[0].id + "\n",
      "\n✓ Mission stored in persistent memory (local store)\n✓ Ready for execution loop\n\n",
  };
  // at moves past each match, so the pieces must appear in this order without overlapping. Text
  // between them is allowed, but the last piece must end the output.
  std::size_t at = 0;
  for (const auto& piece : in_order) {
    const auto found = r.out.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing after byte " << at << ": " << piece << "\n"
                                        << r.out;
    at = found + piece.size();
  }
  EXPECT_EQ(at, r.out.size());
}

TEST_F(MissionE2e, StoreHeldByAnotherProcess) {
  auto holder = memory_store::MemoryStore::with_storage_path((dir_ / "tessaly_memory.db").string());
  ASSERT_TRUE(holder) << holder.error().message();
  const auto r = run_process(TESSALY_BINARY, {"mission", "-n", "hello", "-p", ""}, options_);
  EXPECT_EQ(r.exit_status, 1);
  const std::string head =
      "Error: Failed to initialize memory store: Failed to open memory database: ";
  EXPECT_TRUE(r.err.starts_with(head)) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n"));
  // The first newline is the last character, so the whole error is a single line.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  EXPECT_TRUE(r.out.starts_with(
      "\n=== Tessaly: Executing Intelligent Mission ===\n\n  Mission: hello\n  Params:  \n"))
      << r.out;
  // The store fails before planning starts, so the thinking line never appears.
  EXPECT_EQ(r.out.find("[Thinking]"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tessaly
