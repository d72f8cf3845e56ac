// The mission engine: turns a free-text objective into a `TaskPlan` through its strategic
// planner, keeps the history of objectives and the queue of accepted plans (which nothing runs).
// Not thread-safe: the node shares one engine behind an async mutex, held through a whole
// planning call; the mission command owns a private one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async_lock.h"
#include "common/error.h"
#include "common/time_text.h"
#include "mission_engine/brain.h"
#include "mission_engine/planner.h"
#include "mission_engine/task_plan.h"

namespace tessaly::mission_engine {

// Element type of the engine's two task lists; nothing creates one.
struct Task {
  std::string id;
  std::string description;
  std::optional<std::string> assigned_to;
  std::uint8_t priority = 0;
  std::uint64_t estimated_duration = 0;
};

struct MissionContext {
  std::map<std::string, std::string> metadata;
  // Objectives and activity lines, oldest first. `parse_input` trims it to 100 entries, one
  // removal per call; other writers only append.
  std::vector<std::string> objective_history;
  std::vector<std::string> capabilities;
  std::string id;
  Timestamp created_at;
};

inline constexpr std::size_t kObjectiveHistoryLimit = 100;

class MissionEngine {
 public:
  // Plans through the local model server at its fixed address, its requests run on `executor`.
  explicit MissionEngine(const boost::asio::any_io_executor& executor);
  // The planner asks `brain` first.
  explicit MissionEngine(std::unique_ptr<Brain> brain);
  MissionEngine(MissionEngine&&) = default;
  MissionEngine& operator=(MissionEngine&&) = default;

  // Records `input` in the history and plans it; does not queue the plan.
  boost::asio::awaitable<Result<TaskPlan>> parse_input(std::string input);
  // Sub-tasks from the planner wrapped into a plan; never fails.
  boost::asio::awaitable<TaskPlan> create_intelligent_plan(std::string objective);

  std::vector<TaskPlan>& pending_plans() { return pending_plans_; }
  const std::vector<TaskPlan>& pending_plans() const { return pending_plans_; }
  MissionContext& context() { return context_; }
  const MissionContext& context() const { return context_; }

 private:
  std::vector<Task> tasks_;
  std::vector<TaskPlan> pending_plans_;
  std::vector<Task> other_tasks_;
  MissionContext context_;
  StrategicPlanner planner_;
};

// The node's one engine behind its async mutex, shared by the HTTP server state, the desktop
// node and the console. A plan request keeps the lock through the whole planning call.
using SharedMissionEngine = AsyncLocked<MissionEngine>;
using MissionEngineHandle = std::shared_ptr<SharedMissionEngine>;

// The plan around `sub_tasks`: a new mission id, one Sequential edge per dependency entry, the
// saturating sum of durations, and priority and tags from the objective's words.
TaskPlan assemble_plan(std::string objective, std::vector<SubTask> sub_tasks);

// 3 for "urgent", "asap" or "now", else 1; one more for "important", "critical" or
// "essential". Case-sensitive substring tests.
std::uint8_t objective_priority(std::string_view objective);
// Topic tags in fixed order, each at most once. Case-sensitive substring tests.
std::vector<std::string> objective_tags(std::string_view objective);

}  // namespace tessaly::mission_engine
