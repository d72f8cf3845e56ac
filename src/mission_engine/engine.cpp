/*
 * Turns a free-text objective into a task plan. `parse_input` first records the objective in the
 * context history, then `create_intelligent_plan` awaits the planner's sub-tasks. `assemble_plan`
 * then wraps them with a new mission id, one dependency edge per listed prerequisite, a summed
 * duration, and a priority and tags taken from the objective's words. The executor constructor
 * plans through an `OllamaBrain`; the other accepts any brain. The context gets its fixed
 * capability list, a new id and the creation time once, at construction.
 */
#include "mission_engine/engine.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "common/log.h"
#include "common/uuid.h"
#include "mission_engine/ollama_brain.h"

namespace tessaly::mission_engine {

namespace {

constexpr const char* kTarget = "tessaly::mission_engine";

// True when any word occurs anywhere in `text`, case-sensitively; an empty word list gives false.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(
      words, [text](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

}  // namespace

std::uint8_t objective_priority(std::string_view objective) {
  // The range is 1 to 4. For example, "urgent and critical fix" gives 3 and then 4, "important
  // note" gives 1 and then 2, and "hello" stays at 1.
  std::uint8_t priority = contains_any(objective, {"urgent", "asap", "now"}) ? 3 : 1;
  if (contains_any(objective, {"important", "critical", "essential"})) ++priority;
  return priority;
}

std::vector<std::string> objective_tags(std::string_view objective) {
  std::vector<std::string> tags;
  if (contains_any(objective, {"research", "study"})) tags.emplace_back("research");
  if (contains_any(objective, {"write", "document"})) tags.emplace_back("writing");
  if (contains_any(objective, {"code", "program"})) tags.emplace_back("programming");
  if (contains_any(objective, {"learn", "education"})) tags.emplace_back("learning");
  if (contains_any(objective, {"help", "assist"})) tags.emplace_back("assistance");
  return tags;
}

TaskPlan assemble_plan(std::string objective, std::vector<SubTask> sub_tasks) {
  TaskPlan plan;
  plan.mission_id = new_uuid_v4();
  for (const auto& task : sub_tasks) {
    // A task with dependencies ["p_0", "p_1"] yields two edges, (its id, "p_0") and (its id,
    // "p_1"); repeated entries give repeated edges.
    for (const auto& prerequisite : task.dependencies) {
      plan.dependencies.push_back({task.id, prerequisite, DependencyType::Sequential});
    }
    // Model-given durations may add up beyond 64 bits; the total then stays at the maximum.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - plan.estimated_duration;
    // If the total is max - 10 and the task brings 50, room is 10, so the total becomes exactly
    // max and stays there.
    plan.estimated_duration += task.estimated_duration < room ? task.estimated_duration : room;
  }
  // Both reads of `objective` must come before it is moved into the plan below.
  plan.priority = objective_priority(objective);
  plan.context_tags = objective_tags(objective);
  plan.sub_tasks = std::move(sub_tasks);
  plan.main_objective = std::move(objective);
  return plan;
}

MissionEngine::MissionEngine(const boost::asio::any_io_executor& executor)
    : MissionEngine(std::make_unique<OllamaBrain>(executor)) {}

MissionEngine::MissionEngine(std::unique_ptr<Brain> brain)
    : context_{{},
               {},
               {"local_llm_execution", "tool_execution", "swarm_orchestration", "vector_memory",
                "hardware_control"},
               new_uuid_v4(),
               now_utc()},
      planner_(std::move(brain)) {}

boost::asio::awaitable<TaskPlan> MissionEngine::create_intelligent_plan(std::string objective) {
  TLOG_INFO(kTarget, "Creating intelligent plan for: {}", objective);
  std::vector<SubTask> sub_tasks = co_await planner_.plan_decomposition(objective);
  co_return assemble_plan(std::move(objective), std::move(sub_tasks));
}

boost::asio::awaitable<Result<TaskPlan>> MissionEngine::parse_input(std::string input) {
  TLOG_INFO(kTarget, "Parsing user input: {}", input);
  auto& history = context_.objective_history;
  // The objective is stored before planning starts. Each call adds one entry and removes at most
  // one, so the history never grows past the limit; entry 101 pushes out the oldest.
  history.push_back(input);
  if (history.size() > kObjectiveHistoryLimit) history.erase(history.begin());
  TaskPlan plan = co_await create_intelligent_plan(std::move(input));
  TLOG_DEBUG(kTarget, "Created task plan: {}", debug_text(plan));
  co_return plan;
}

}  // namespace tessaly::mission_engine
