// Resource allocator of the economic engine: a resource pool with fixed capacities and an
// allocation list that nothing fills. Guarded by the engine's mutex.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "common/time_text.h"

namespace tessaly::economic_engine {

struct ResourcePool {
  std::unordered_map<std::string, double> map_1;
  std::unordered_map<std::string, double> map_2;
  double param_1 = 100.0;
  double param_2 = 100.0;
  double param_3 = 32.0;
  double param_4 = 32.0;
  double param_5 = 1000.0;
  double param_6 = 1000.0;
  double param_7 = 1000.0;
  double param_8 = 1000.0;
  double param_9 = 10000.0;
};

struct ResourceAllocationRecord {
  std::string id;
  std::string action_id;
  double amount = 0.0;
};

struct ResourceAllocator {
  std::string id;
  ResourcePool pool;
  std::vector<ResourceAllocationRecord> allocations;
  double param_1 = 0;
  double param_2 = 0;
  double param_3 = 0;
  double param_4 = 0.7;
  double param_5 = 3.0;
  Timestamp created_at;

  static ResourceAllocator create();
};

}  // namespace tessaly::economic_engine
