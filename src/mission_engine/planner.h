// The strategic planner: asks its brain for sub-tasks and, when the brain fails, builds them
// from a fixed keyword table. Planning never fails. Holds no mutable state; callers serialise
// through the mission-engine lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mission_engine/brain.h"
#include "mission_engine/task_plan.h"

namespace tessaly::mission_engine {

class StrategicPlanner {
 public:
  explicit StrategicPlanner(std::unique_ptr<Brain> brain);

  // The brain's sub-tasks as received (also none), or the keyword plan when the brain fails.
  boost::asio::awaitable<std::vector<SubTask>> plan_decomposition(std::string mission) const;

  // One to six sub-tasks from the keywords of the lower-cased mission; no I/O.
  static std::vector<SubTask> keyword_fallback(std::string_view mission);

 private:
  std::unique_ptr<Brain> brain_;
};

// The 8 hexadecimal digits before the first hyphen of a new UUID v4.
std::string new_task_prefix();

}  // namespace tessaly::mission_engine
