/*
 * Checks the planner's keyword fallback, plan assembly and priority scoring without any model. A
 * table maps objectives to expected tasks, keyed by id suffix because each call draws a random
 * eight-hex prefix. It also fixes the edges, summed duration, priority, tags and the single log
 * line. Separate tests pin that ids and mission ids are fresh on each call, that assembly copies
 * tasks as given and saturates the duration total, and how priority words combine.
 */
#include "mission_engine/planner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "mission_engine/engine.h"
#include "support/log_capture.h"

namespace tessaly::mission_engine {
namespace {

// Compared by suffix only, because the prefix before the underscore is random on each call.
struct ExpectedTask {
  std::string suffix;  // the id after "{prefix}_"
  std::string description;
  std::vector<std::string> capabilities;
  std::uint64_t duration;
  std::uint8_t priority;
  std::vector<std::string> dependency_suffixes;
};

// edges is the expected number of dependency edges in the plan, and duration is the expected total
// across all tasks.
struct KeywordCase {
  std::string objective;
  std::vector<ExpectedTask> tasks;
  std::size_t edges;
  std::uint64_t duration;
  std::uint8_t priority;
  std::vector<std::string> tags;
};

ExpectedTask research_task() {
  return {"0_research",
          "Conduct research on the topic",
          {"web_search", "information_retrieval"},
          300,
          1,
          {}};
}

// In every multi-task case the order is research, creation, analysis, coding, execution and then a
// final review. Each task depends on the previous one, and review depends on all earlier tasks. So
// six tasks give 4 chain edges plus 5 review edges, 9 in all, and 300+600+450+900+180+120 = 2550
// seconds. Matching finds words inside words: "Decode" gives coding, "truncated" gives execution,
// and "know" counts as "now" for priority.
std::vector<KeywordCase> keyword_cases() {
  return {
      {"hello",
       {{"0_default", "Execute: hello", {"strategic_planning"}, 300, 1, {}}},
       0,
       300,
       1,
       {}},
      {"", {{"0_default", "Execute: ", {"strategic_planning"}, 300, 1, {}}}, 0, 300, 1, {}},
      {"Research and write a report",
       {research_task(),
        {"1_creation",
         "Create the requested content",
         {"text_generation", "creative_writing"},
         600,
         2,
         {"0_research"}},
        {"2_review",
         "Review and finalize all work",
         {"quality_assurance"},
         120,
         5,
         {"0_research", "1_creation"}}},
       3,
       1020,
       1,
       {"writing"}},
      {"search, write, review, implement and run it",
       {{"0_research",
         "Conduct research on the topic",
         {"web_search", "information_retrieval"},
         300,
         1,
         {}},
        {"1_creation",
         "Create the requested content",
         {"text_generation", "creative_writing"},
         600,
         2,
         {"0_research"}},
        {"2_analysis",
         "Analyze and evaluate the results",
         {"critical_thinking", "data_analysis"},
         450,
         3,
         {"1_creation"}},
        {"3_coding",
         "Implement code solution",
         {"code_generation", "file_operations"},
         900,
         2,
         {"2_analysis"}},
        {"4_execution",
         "Execute and verify operation",
         {"tool_execution", "quality_assurance"},
         180,
         4,
         {"3_coding"}},
        {"5_review",
         "Review and finalize all work",
         {"quality_assurance"},
         120,
         5,
         {"0_research", "1_creation", "2_analysis", "3_coding", "4_execution"}}},
       9,
       2550,
       1,
       {"writing"}},
      {"URGENT: deploy now",
       {{"0_execution",
         "Execute and verify operation",
         {"tool_execution", "quality_assurance"},
         180,
         4,
         {}}},
       0,
       180,
       3,
       {}},
      {"I know this is critical",
       {{"0_default", "Execute: I know this is critical", {"strategic_planning"}, 300, 1, {}}},
       0,
       300,
       4,
       {}},
      {"Decode the truncated log",
       {{"0_coding", "Implement code solution", {"code_generation", "file_operations"}, 900, 2, {}},
        {"1_execution",
         "Execute and verify operation",
         {"tool_execution", "quality_assurance"},
         180,
         4,
         {"0_coding"}},
        {"2_review",
         "Review and finalize all work",
         {"quality_assurance"},
         120,
         5,
         {"0_coding", "1_execution"}}},
       3,
       1200,
       1,
       {"programming"}},
      {"Write code",
       {{"0_creation",
         "Create the requested content",
         {"text_generation", "creative_writing"},
         600,
         2,
         {}},
        {"1_coding",
         "Implement code solution",
         {"code_generation", "file_operations"},
         900,
         2,
         {"0_creation"}},
        {"2_review",
         "Review and finalize all work",
         {"quality_assurance"},
         120,
         5,
         {"0_creation", "1_coding"}}},
       3,
       1620,
       1,
       {"programming"}},
      // Non-ASCII text takes the full lower-case mapping; the default keeps the original text.
      {"ÉVALUER: EVALUATE the café asap, it is essential",
       {{"0_analysis",
         "Analyze and evaluate the results",
         {"critical_thinking", "data_analysis"},
         450,
         3,
         {}}},
       0,
       450,
       4,
       {}},
      {"Crème brûlée for a study group to learn, please help",
       {{"0_default",
         "Execute: Crème brûlée for a study group to learn, please help",
         {"strategic_planning"},
         300,
         1,
         {}}},
       0,
       300,
       1,
       {"research", "learning", "assistance"}},
      {"document the program",
       {{"0_coding",
         "Implement code solution",
         {"code_generation", "file_operations"},
         900,
         2,
         {}}},
       0,
       900,
       1,
       {"writing", "programming"}},
  };
}

// The prefix must be exactly eight characters, each a digit or a lower-case a to f.
bool is_prefix(const std::string& p) {
  if (p.size() != 8) return false;
  return std::ranges::all_of(
      p, [](const char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(KeywordPlanner, TableOfObjectives) {
  for (const auto& c : keyword_cases()) {
    SCOPED_TRACE(c.objective);
    testing::LogCapture log;
    TaskPlan plan = assemble_plan(c.objective, StrategicPlanner::keyword_fallback(c.objective));
    ASSERT_EQ(plan.sub_tasks.size(), c.tasks.size());
    // The prefix is whatever comes before the first underscore of the first id, then checked for
    // its form.
    const std::string prefix = plan.sub_tasks[0].id.substr(0, plan.sub_tasks[0].id.find('_'));
    EXPECT_TRUE(is_prefix(prefix)) << prefix;
    const std::string stem = prefix + "_";
    std::vector<TaskDependency> edges;
    for (std::size_t i = 0; i < c.tasks.size(); ++i) {
      const auto& got = plan.sub_tasks[i];
      const auto& want = c.tasks[i];
      EXPECT_EQ(got.id, stem + want.suffix);
      EXPECT_EQ(got.description, want.description);
      EXPECT_EQ(got.required_capabilities, want.capabilities);
      EXPECT_EQ(got.estimated_duration, want.duration);
      EXPECT_EQ(got.priority, want.priority);
      std::vector<std::string> deps;
      for (const auto& s : want.dependency_suffixes) {
        deps.push_back(stem + s);
        // Each dependency entry should yield one Sequential edge from the task to that id, in
        // entry order.
        edges.push_back({got.id, stem + s, DependencyType::Sequential});
      }
      EXPECT_EQ(got.dependencies, deps);
    }
    EXPECT_EQ(plan.dependencies.size(), c.edges);
    EXPECT_EQ(plan.dependencies, edges);
    EXPECT_EQ(plan.estimated_duration, c.duration);
    EXPECT_EQ(plan.priority, c.priority);
    EXPECT_EQ(plan.context_tags, c.tags);
    EXPECT_EQ(plan.main_objective, c.objective);
    // The only event logged is the fallback's task count. assemble_plan logs nothing at info level
    // or above here.
    EXPECT_EQ(log.events(),
              std::vector<std::string>{fmt::format(
                  "INFO tessaly::mission_engine::planner: Keyword fallback produced {} tasks",
                  c.tasks.size())});
  }
}

TEST(KeywordPlanner, EachCallDrawsNewIds) {
  const auto a = StrategicPlanner::keyword_fallback("write");
  const auto b = StrategicPlanner::keyword_fallback("write");
  ASSERT_EQ(a.size(), 1U);
  ASSERT_EQ(b.size(), 1U);
  EXPECT_NE(a[0].id, b[0].id);
  // Even with no tasks, each assembly draws a new 36-character mission id.
  const auto p1 = assemble_plan("x", {});
  const auto p2 = assemble_plan("x", {});
  EXPECT_NE(p1.mission_id, p2.mission_id);
  EXPECT_EQ(p1.mission_id.size(), 36U);
}

// Assembly keeps the tasks as given and makes one edge per dependency entry, including the unknown
// p_5, its duplicate and the self-edge on p_2. (kMax - 10) + 7 + 7 would overflow, so the total
// stops at kMax. Priority 3 comes from "now".
TEST(PlanAssembly, EdgesFollowEntriesAndTotalSaturates) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::vector<SubTask> tasks = {
      {"p_0", "a", {}, kMax - 10, 0, {}},
      {"p_1", "b", {}, 7, 9, {"p_5", "p_0", "p_5"}},
      {"p_2", "c", {}, 7, 9, {"p_2"}},
  };
  const TaskPlan plan = assemble_plan("now", tasks);
  EXPECT_EQ(plan.sub_tasks, tasks);
  EXPECT_EQ(plan.dependencies, (std::vector<TaskDependency>{
                                   {"p_1", "p_5", DependencyType::Sequential},
                                   {"p_1", "p_0", DependencyType::Sequential},
                                   {"p_1", "p_5", DependencyType::Sequential},
                                   {"p_2", "p_2", DependencyType::Sequential},
                               }));
  EXPECT_EQ(plan.estimated_duration, kMax);
  EXPECT_EQ(plan.priority, 3);

  // With no tasks, tags still come from the text: "research" gives research and "help" gives
  // assistance.
  const TaskPlan empty = assemble_plan("research help", {});
  EXPECT_TRUE(empty.sub_tasks.empty());
  EXPECT_TRUE(empty.dependencies.empty());
  EXPECT_EQ(empty.estimated_duration, 0U);
  EXPECT_EQ(empty.context_tags, (std::vector<std::string>{"research", "assistance"}));
}

TEST(PlanAssembly, PriorityWords) {
  // Base 1, plus 2 for an urgency word (urgent, asap, now) and plus 1 for an importance word
  // (important, critical, essential), so both kinds give 4. Matching is case-sensitive and finds
  // words inside words: "URGENT" scores 1, while "known" and "nowimportant" match.
  const std::vector<std::pair<std::string, int>> cases = {
      {"plain", 1},     {"urgent", 3},    {"asap", 3},         {"known", 3},
      {"important", 2}, {"critical", 2},  {"essential", 2},    {"urgent and critical", 4},
      {"URGENT", 1},    {"Important", 1}, {"nowimportant", 4},
  };
  for (const auto& [text, priority] : cases) {
    EXPECT_EQ(objective_priority(text), priority) << text;
  }
}

}  // namespace
}  // namespace tessaly::mission_engine
