// Task plans: the mission engine's only product. Plain copyable records with their three
// written forms: JSON in declared order (stored plans), JSON with members sorted at every level
// (HTTP answers) and the debug text of the log. Nothing reads a plan back.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::mission_engine {

enum class DependencyType : std::uint8_t { Sequential, Parallel, Conditional };

// The variant name: "Sequential", "Parallel" or "Conditional".
std::string_view to_string(DependencyType type);

struct SubTask {
  std::string id;
  std::string description;
  std::vector<std::string> required_capabilities;
  std::uint64_t estimated_duration = 0;  // seconds
  std::uint8_t priority = 0;
  std::vector<std::string> dependencies;  // ids of the sub-tasks this one waits for

  friend bool operator==(const SubTask&, const SubTask&) = default;
};

struct TaskDependency {
  std::string dependent_task_id;
  std::string prerequisite_task_id;
  DependencyType dependency_type = DependencyType::Sequential;

  friend bool operator==(const TaskDependency&, const TaskDependency&) = default;
};

struct TaskPlan {
  std::string mission_id;
  std::string main_objective;
  std::vector<SubTask> sub_tasks;
  std::vector<TaskDependency> dependencies;
  std::uint64_t estimated_duration = 0;  // seconds, the sum over the sub-tasks
  std::uint8_t priority = 0;
  std::vector<std::string> context_tags;

  friend bool operator==(const TaskPlan&, const TaskPlan&) = default;
};

// Members in declared order.
nlohmann::ordered_json to_ordered_json(const TaskPlan& plan);
nlohmann::ordered_json to_ordered_json(const SubTask& task);
nlohmann::ordered_json to_ordered_json(const TaskDependency& edge);

// Members in byte order of their names at every level.
nlohmann::json to_sorted_json(const TaskPlan& plan);
nlohmann::json to_sorted_json(const SubTask& task);
nlohmann::json to_sorted_json(const TaskDependency& edge);

// The declared-order form indented by two spaces; invalid UTF-8 is replaced, never thrown on.
std::string to_pretty_json(const TaskPlan& plan);

// `TaskPlan { mission_id: "…", … }`: texts quoted and escaped, lists in brackets.
std::string debug_text(const TaskPlan& plan);
std::string debug_text(const SubTask& task);
std::string debug_text(const TaskDependency& edge);
// `["a", "b"]`, or `[]` when empty.
std::string debug_list(const std::vector<std::string>& texts);

}  // namespace tessaly::mission_engine
