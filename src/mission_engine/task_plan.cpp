/*
 * Writes task plans in three forms. The templates `plan_json`, `task_json` and `edge_json` fill
 * the same members into either nlohmann JSON kind. `to_ordered_json` therefore keeps the declared
 * member order, while `to_sorted_json` gets the name-sorted objects of `nlohmann::json`.
 * `to_pretty_json` indents the ordered form. `debug_text` and `debug_list` render records as brace
 * text, quoting every string through `utf8::debug_quoted` and joining lists through
 * `debug_records`.
 */
#include "mission_engine/task_plan.h"

#include <fmt/format.h>

#include "common/json_text.h"
#include "common/utf8.h"

namespace tessaly::mission_engine {

std::string_view to_string(DependencyType type) {
  switch (type) {
    case DependencyType::Sequential:
      return "Sequential";
    case DependencyType::Parallel:
      return "Parallel";
    case DependencyType::Conditional:
      return "Conditional";
  }
  // Reached only for a value outside the three named ones, which then reads as "Sequential".
  return "Sequential";
}

namespace {

// Both JSON kinds are filled the same way; the object type decides the member order.
template <typename Json>
Json edge_json(const TaskDependency& edge) {
  Json j = Json::object();
  j["dependent_task_id"] = edge.dependent_task_id;
  j["prerequisite_task_id"] = edge.prerequisite_task_id;
  // The edge type is written as its name, not as its number.
  j["dependency_type"] = std::string(to_string(edge.dependency_type));
  return j;
}

template <typename Json>
Json task_json(const SubTask& task) {
  Json j = Json::object();
  j["id"] = task.id;
  j["description"] = task.description;
  j["required_capabilities"] = task.required_capabilities;
  j["estimated_duration"] = task.estimated_duration;
  // `uint8_t` is an arithmetic type, so the priority becomes a JSON number rather than a
  // character.
  j["priority"] = task.priority;
  j["dependencies"] = task.dependencies;
  return j;
}

template <typename Json>
Json plan_json(const TaskPlan& plan) {
  // Both arrays are built completely and then moved into the object.
  Json tasks = Json::array();
  for (const auto& t : plan.sub_tasks) tasks.push_back(task_json<Json>(t));
  Json edges = Json::array();
  for (const auto& e : plan.dependencies) edges.push_back(edge_json<Json>(e));
  // Assignment order is the member order of the ordered form. The sorted form instead lists
  // context_tags, dependencies, estimated_duration, main_objective, mission_id, priority,
  // sub_tasks.
  Json j = Json::object();
  j["mission_id"] = plan.mission_id;
  j["main_objective"] = plan.main_objective;
  j["sub_tasks"] = std::move(tasks);
  j["dependencies"] = std::move(edges);
  j["estimated_duration"] = plan.estimated_duration;
  j["priority"] = plan.priority;
  j["context_tags"] = plan.context_tags;
  return j;
}

template <typename T, typename F>
std::string debug_records(const std::vector<T>& items, F&& one) {
  // Empty input gives "[]"; items a and b give "[a, b]", separated by a comma and a space.
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += one(items[i]);
  }
  out += ']';
  return out;
}

}  // namespace

nlohmann::ordered_json to_ordered_json(const TaskPlan& plan) {
  return plan_json<nlohmann::ordered_json>(plan);
}
nlohmann::ordered_json to_ordered_json(const SubTask& task) {
  return task_json<nlohmann::ordered_json>(task);
}
nlohmann::ordered_json to_ordered_json(const TaskDependency& edge) {
  return edge_json<nlohmann::ordered_json>(edge);
}

nlohmann::json to_sorted_json(const TaskPlan& plan) { return plan_json<nlohmann::json>(plan); }
nlohmann::json to_sorted_json(const SubTask& task) { return task_json<nlohmann::json>(task); }
nlohmann::json to_sorted_json(const TaskDependency& edge) {
  return edge_json<nlohmann::json>(edge);
}

std::string to_pretty_json(const TaskPlan& plan) { return json::pretty(to_ordered_json(plan)); }

std::string debug_list(const std::vector<std::string>& texts) {
  return debug_records(texts, [](const std::string& t) { return utf8::debug_quoted(t); });
}

std::string debug_text(const TaskDependency& edge) {
  return fmt::format(
      "TaskDependency {{ dependent_task_id: {}, prerequisite_task_id: {}, dependency_type: {} }}",
      utf8::debug_quoted(edge.dependent_task_id), utf8::debug_quoted(edge.prerequisite_task_id),
      to_string(edge.dependency_type));
}

std::string debug_text(const SubTask& task) {
  // The cast makes the priority print as a number.
  return fmt::format(
      "SubTask {{ id: {}, description: {}, required_capabilities: {}, estimated_duration: {}, "
      "priority: {}, dependencies: {} }}",
      utf8::debug_quoted(task.id), utf8::debug_quoted(task.description),
      debug_list(task.required_capabilities), task.estimated_duration,
      static_cast<unsigned>(task.priority), debug_list(task.dependencies));
}

std::string debug_text(const TaskPlan& plan) {
  return fmt::format(
      "TaskPlan {{ mission_id: {}, main_objective: {}, sub_tasks: {}, dependencies: {}, "
      "estimated_duration: {}, priority: {}, context_tags: {} }}",
      utf8::debug_quoted(plan.mission_id), utf8::debug_quoted(plan.main_objective),
      debug_records(plan.sub_tasks, [](const SubTask& t) { return debug_text(t); }),
      debug_records(plan.dependencies, [](const TaskDependency& e) { return debug_text(e); }),
      plan.estimated_duration, static_cast<unsigned>(plan.priority), debug_list(plan.context_tags));
}

}  // namespace tessaly::mission_engine
