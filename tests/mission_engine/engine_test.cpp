/*
 * Checks MissionEngine against a brain pointed at a refused port or at a fake model server,
 * covering its start-up state, the plan parse_input returns, the log lines and the objective
 * history. The fixture helper plan() runs the asynchronous parse on the fixture's runtime and
 * records a failure if it errors. The tests cover three paths: a failed model call falls back to
 * keyword decomposition, an empty model task list becomes a plan with no sub-tasks, and the
 * history is trimmed from the front before each new objective is appended.
 */
#include "mission_engine/engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brain_fixture.h"
#include "support/fake_model_server.h"
#include "support/log_capture.h"

namespace tessaly::mission_engine {
namespace {

using testing::FakeModelServer;
using testing::Reply;

class MissionEngineTest : public BrainTest {
 protected:
  MissionEngine engine_at(std::uint16_t port) { return MissionEngine(brain_at(port)); }

  // On an error the helper records a failed expectation and returns a default TaskPlan, so later
  // checks in the test still run.
  TaskPlan plan(MissionEngine& engine, std::string input) {
    auto result = runtime_.block_on(engine.parse_input(std::move(input)));
    EXPECT_TRUE(result);
    return result ? *result : TaskPlan{};
  }
};

// Each engine logs its own planner start-up line and draws its own 36-character context id, so two
// engines never share an id here.
TEST_F(MissionEngineTest, NewEngine) {
  testing::LogCapture log;
  MissionEngine a = engine_at(refused_port());
  MissionEngine b = engine_at(refused_port());
  EXPECT_EQ(log.events(),
            (std::vector<std::string>{
                "INFO tessaly::mission_engine::planner: Initializing Strategic Planner with "
                "OllamaBrain",
                "INFO tessaly::mission_engine::planner: Initializing Strategic Planner with "
                "OllamaBrain"}));
  EXPECT_TRUE(a.pending_plans().empty());
  EXPECT_TRUE(a.context().objective_history.empty());
  EXPECT_TRUE(a.context().metadata.empty());
  EXPECT_EQ(a.context().capabilities,
            (std::vector<std::string>{"local_llm_execution", "tool_execution",
                                      "swarm_orchestration", "vector_memory", "hardware_control"}));
  EXPECT_EQ(a.context().id.size(), 36U);
  EXPECT_NE(a.context().id, b.context().id);
}

TEST_F(MissionEngineTest, RefusedServerGivesTheKeywordPlanWithItsLogLines) {
  MissionEngine engine = engine_at(refused_port());
  // The capture starts after the engine is built, so the start-up line is not among the seven
  // events.
  testing::LogCapture log(*log::Filter::parse("debug"));
  const TaskPlan p = plan(engine, "Research and write a report");
  ASSERT_EQ(p.sub_tasks.size(), 3U);
  EXPECT_TRUE(p.sub_tasks[2].id.ends_with("_2_review"));
  // The 1020 seconds is the keyword plan's sum, 300 for research plus 600 for creation plus 120
  // for review.
  EXPECT_EQ(p.estimated_duration, 1020U);
  EXPECT_TRUE(engine.pending_plans().empty());  // queuing is the caller's
  EXPECT_EQ(engine.context().objective_history,
            std::vector<std::string>{"Research and write a report"});

  const auto events = log.events();
  ASSERT_EQ(events.size(), 7U);
  EXPECT_EQ(events[0],
            "INFO tessaly::mission_engine: Parsing user input: Research and write a report");
  EXPECT_EQ(
      events[1],
      "INFO tessaly::mission_engine: Creating intelligent plan for: Research and write a report");
  EXPECT_EQ(events[2],
            "INFO tessaly::mission_engine::planner: Planning mission decomposition for: Research "
            "and write a report");
  EXPECT_EQ(events[3],
            "INFO tessaly::mission_engine::ollama_brain: OllamaBrain decomposing mission: "
            "Research and write a report");
  // The transport error text in the middle varies by platform, so only the start and end of the
  // warning are fixed.
  EXPECT_TRUE(events[4].starts_with(
      "WARN tessaly::mission_engine::planner: LLM decomposition failed (Ollama generation "
      "failed: error sending request"))
      << events[4];
  EXPECT_TRUE(events[4].ends_with("), falling back to keyword decomposition")) << events[4];
  EXPECT_EQ(events[5], "INFO tessaly::mission_engine::planner: Keyword fallback produced 3 tasks");
  // The debug line embeds debug_text of the very plan returned, so the log and the result agree.
  EXPECT_EQ(events[6], "DEBUG tessaly::mission_engine: Created task plan: " + debug_text(p));
}

// The model reply parses to zero tasks, which counts as success, so no fallback runs. Priority 3
// comes from "urgent", and the tags come from "study" and "write".
TEST_F(MissionEngineTest, EmptyTaskListFromTheModelIsAPlanWithoutSubTasks) {
  FakeModelServer server;
  server.on(
      "/api/generate",
      Reply::json(200, R"({"model":"llama3.2:1b","response":"{\"tasks\": []}","done":true})"));
  MissionEngine engine = engine_at(server.port());
  testing::LogCapture log;
  const TaskPlan p = plan(engine, "write an urgent study");
  EXPECT_TRUE(p.sub_tasks.empty());
  EXPECT_TRUE(p.dependencies.empty());
  EXPECT_EQ(p.estimated_duration, 0U);
  EXPECT_EQ(p.priority, 3);
  EXPECT_EQ(p.context_tags, (std::vector<std::string>{"research", "writing"}));
  EXPECT_TRUE(
      log.contains("INFO tessaly::mission_engine::planner: LLM decomposition produced 0 tasks"));
  EXPECT_FALSE(log.contains("Keyword fallback"));
}

TEST_F(MissionEngineTest, HistoryKeepsTheLast100AndEachCallRemovesOne) {
  MissionEngine engine = engine_at(refused_port());
  testing::LogCapture quiet(log::Filter::nothing());
  // This fills the history with "0" to "99", exactly the 100-entry limit.
  for (int i = 0; i < 100; ++i) plan(engine, std::to_string(i));
  auto& history = engine.context().objective_history;
  ASSERT_EQ(history.size(), 100U);
  EXPECT_EQ(history.front(), "0");
  // The 101st plan evicts the oldest entry, "0", before appending "100".
  plan(engine, "100");
  ASSERT_EQ(history.size(), 100U);
  EXPECT_EQ(history.front(), "1");
  EXPECT_EQ(history.back(), "100");
  // Another writer appends without trimming; the next plan keeps the length.
  history.emplace_back("Chat: User asked: hi");
  ASSERT_EQ(history.size(), 101U);
  // With 101 entries, one call removes only one from the front and then appends, so the length
  // stays 101 and the front moves from "1" to "2".
  const TaskPlan p = plan(engine, "");
  EXPECT_EQ(history.size(), 101U);
  EXPECT_EQ(history.front(), "2");
  EXPECT_EQ(history.back(), "");
  // An empty objective matches no keyword and gets the single default task, whose description is
  // "Execute: " followed by the empty text.
  ASSERT_EQ(p.sub_tasks.size(), 1U);
  EXPECT_EQ(p.sub_tasks[0].description, "Execute: ");
}

}  // namespace
}  // namespace tessaly::mission_engine
