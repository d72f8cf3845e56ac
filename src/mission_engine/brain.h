// The planning back end of the strategic planner, and the task list a model answers with.
// Implementations hold no mutable state and may be called from any worker thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json_reader.h"
#include "mission_engine/task_plan.h"

namespace tessaly::mission_engine {

// One task as the model writes it; every member is required.
struct LlmSubTask {
  std::string description;
  std::vector<std::string> required_capabilities;
  std::uint64_t estimated_duration = 0;
  std::uint8_t priority = 0;
  std::vector<std::size_t> dependencies;  // positions of other tasks, from 0

  friend bool operator==(const LlmSubTask&, const LlmSubTask&) = default;
};

struct LlmTaskResponse {
  std::vector<LlmSubTask> tasks;

  friend bool operator==(const LlmTaskResponse&, const LlmTaskResponse&) = default;
};

constexpr auto json_record(json::Of<LlmSubTask>) {
  return json::record("LlmSubTask", json::field("description", &LlmSubTask::description),
                      json::field("required_capabilities", &LlmSubTask::required_capabilities),
                      json::field("estimated_duration", &LlmSubTask::estimated_duration),
                      json::field("priority", &LlmSubTask::priority),
                      json::field("dependencies", &LlmSubTask::dependencies));
}

constexpr auto json_record(json::Of<LlmTaskResponse>) {
  return json::record("LlmTaskResponse", json::field("tasks", &LlmTaskResponse::tasks));
}

class Brain {
 public:
  virtual ~Brain() = default;

  // Breaks a mission into sub-tasks, or fails with a message.
  virtual boost::asio::awaitable<Result<std::vector<SubTask>>> decompose_mission(
      std::string mission) const = 0;
  // The model's answer to a prompt as it came.
  virtual boost::asio::awaitable<Result<std::string>> think(std::string prompt) const = 0;
};

}  // namespace tessaly::mission_engine
