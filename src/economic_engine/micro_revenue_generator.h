// Micro-revenue generator of the economic engine: three fixed strategies and opportunity and
// task lists that nothing fills. Guarded by the engine's mutex.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/time_text.h"

namespace tessaly::economic_engine {

// Two lists of names, compute and services, which start empty and which nothing shown here fills.
struct ResourceRequirements {
  std::vector<std::string> compute;
  std::vector<std::string> services;
};

struct MicroRevenueOpportunity {
  std::string id;
  std::string task_type;
  ResourceRequirements requirements;
};

// An opportunity's fields plus an optional result. An empty optional means no result was stored,
// which is not the same as an empty string.
struct CompletedMicroTask {
  std::string id;
  std::string task_type;
  ResourceRequirements requirements;
  std::optional<std::string> result;
};

struct RevenueStrategy {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> task_types;
  double param_1 = 0.0;
  double param_2 = 0.0;
  double param_3 = 0.0;
  bool enabled = false;
  // The defaulted equality compares every field in declaration order, so any differing param, task
  // type or enabled flag makes two strategies unequal. Since doubles compare with ==, a NaN param
  // never equals itself.
  friend bool operator==(const RevenueStrategy&, const RevenueStrategy&) = default;
};

// Default-built, it has empty lists, an empty id and all eight params at zero; only create() fills
// the id, strategies and created_at.
struct MicroRevenueGenerator {
  std::string id;
  std::vector<MicroRevenueOpportunity> opportunities;
  std::vector<CompletedMicroTask> completed_tasks;
  std::vector<RevenueStrategy> strategies;
  double param_1 = 0;
  double param_2 = 0;
  double param_3 = 0;
  double param_4 = 0;
  double param_5 = 0;
  double param_6 = 0;
  double param_7 = 0;
  double param_8 = 0;
  Timestamp created_at;

  static MicroRevenueGenerator create();
};

}  // namespace tessaly::economic_engine
