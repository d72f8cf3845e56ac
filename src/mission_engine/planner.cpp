/*
 * Produces sub-tasks for a mission. `plan_decomposition` returns the brain's list unchanged, or
 * logs the brain's error and falls back to `keyword_fallback`. The fallback scans the lower-cased
 * mission against five keyword groups in table order and chains each matching group to the
 * previous one. It adds a default task when nothing matches, and a review task depending on all
 * others once there are two or more. All ids from one call share one prefix from
 * `new_task_prefix`.
 */
#include "mission_engine/planner.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "common/log.h"
#include "common/utf8.h"
#include "common/uuid.h"

namespace tessaly::mission_engine {

namespace {

constexpr const char* kTarget = "tessaly::mission_engine::planner";

struct KeywordGroup {
  std::string_view kind;
  // Groups with three keywords leave the fourth slot empty; it must be skipped, because finding an
  // empty string succeeds at position 0 in any text.
  std::array<std::string_view, 4> keywords;  // unused slots stay empty
  std::string_view description;
  std::array<std::string_view, 2> capabilities;
  std::uint64_t duration;
  std::uint8_t priority;
};

// Table order is planning order.
constexpr std::array<KeywordGroup, 5> kGroups = {{
    {"research",
     {"research", "find", "search"},
     "Conduct research on the topic",
     {"web_search", "information_retrieval"},
     300,
     1},
    {"creation",
     {"write", "create", "generate", "build"},
     "Create the requested content",
     {"text_generation", "creative_writing"},
     600,
     2},
    {"analysis",
     {"analyze", "review", "evaluate"},
     "Analyze and evaluate the results",
     {"critical_thinking", "data_analysis"},
     450,
     3},
    {"coding",
     {"code", "program", "implement"},
     "Implement code solution",
     {"code_generation", "file_operations"},
     900,
     2},
    {"execution",
     {"run", "execute", "deploy"},
     "Execute and verify operation",
     {"tool_execution", "quality_assurance"},
     180,
     4},
}};

}  // namespace

std::string new_task_prefix() {
  std::string id = new_uuid_v4();
  // The text before the first hyphen of the new UUID.
  id.resize(id.find('-'));
  return id;
}

StrategicPlanner::StrategicPlanner(std::unique_ptr<Brain> brain) : brain_(std::move(brain)) {
  TLOG_INFO(kTarget, "Initializing Strategic Planner with OllamaBrain");
}

boost::asio::awaitable<std::vector<SubTask>> StrategicPlanner::plan_decomposition(
    std::string mission) const {
  TLOG_INFO(kTarget, "Planning mission decomposition for: {}", mission);
  // `mission` is passed as an lvalue and so copied, because it is still needed for the fallback.
  auto tasks = co_await brain_->decompose_mission(mission);
  // A successful empty list is returned as is; only an error leads to the keyword plan.
  if (tasks) {
    TLOG_INFO(kTarget, "LLM decomposition produced {} tasks", tasks->size());
    co_return std::move(*tasks);
  }
  TLOG_WARN(kTarget, "LLM decomposition failed ({}), falling back to keyword decomposition",
            tasks.error().message());
  co_return keyword_fallback(mission);
}

std::vector<SubTask> StrategicPlanner::keyword_fallback(std::string_view mission) {
  // Lower-casing lets "Research" match, unlike the case-sensitive word tests of the engine.
  const std::string lower = utf8::lower_case(mission);
  const std::string prefix = new_task_prefix();
  std::vector<SubTask> tasks;
  tasks.reserve(6);
  for (const auto& group : kGroups) {
    bool hit = false;
    for (const auto keyword : group.keywords) {
      // A group counts once, however many of its keywords occur.
      if (!keyword.empty() && lower.find(keyword) != std::string::npos) {
        hit = true;
        break;
      }
    }
    if (!hit) continue;
    SubTask task;
    // `tasks.size()` is the task's position. For example, "research and write code" gives
    // prefix_0_research, prefix_1_creation, prefix_2_coding, then prefix_3_review; the durations
    // are 300 + 600 + 900 + 120.
    task.id = fmt::format("{}_{}_{}", prefix, tasks.size(), group.kind);
    task.description = group.description;
    task.required_capabilities = {std::string(group.capabilities[0]),
                                  std::string(group.capabilities[1])};
    task.estimated_duration = group.duration;
    task.priority = group.priority;
    // Each hit waits only for the one before it, forming a linear chain.
    if (!tasks.empty()) task.dependencies.push_back(tasks.back().id);
    tasks.push_back(std::move(task));
  }
  if (tasks.empty()) {
    SubTask task;
    task.id = fmt::format("{}_0_default", prefix);
    task.description = fmt::format("Execute: {}", mission);
    task.required_capabilities = {"strategic_planning"};
    task.estimated_duration = 300;
    task.priority = 1;
    tasks.push_back(std::move(task));
  }
  // A single task, matched or default, gets no review, so the list holds at most five group tasks
  // plus one review.
  if (tasks.size() >= 2) {
    SubTask review;
    review.id = fmt::format("{}_{}_review", prefix, tasks.size());
    review.description = "Review and finalize all work";
    review.required_capabilities = {"quality_assurance"};
    review.estimated_duration = 120;
    review.priority = 5;
    // The review waits for every earlier task, not just the last.
    for (const auto& t : tasks) review.dependencies.push_back(t.id);
    tasks.push_back(std::move(review));
  }
  TLOG_INFO(kTarget, "Keyword fallback produced {} tasks", tasks.size());
  return tasks;
}

}  // namespace tessaly::mission_engine
