// The cognitive router: maps a task type to a model capability, ranks the registry's candidates
// by success rate and latency, and tries the best ones in turn through the attached endpoint
// client until one answers. Every attempt is recorded in the registry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cognitive_mesh/registry.h"

namespace tessaly::cognitive_mesh {

// Settings fixed at construction.
struct RouterConfig {
  std::string default_task_type = "general";  // reported only
  std::uint64_t max_fallback_depth = 3;       // most candidates tried per routing
  bool auto_disable_degraded = true;          // reported only
};

// The outcome of one successful routing.
struct RoutingResult {
  std::string model_id;
  std::string endpoint_name;
  std::string task_type;   // the caller's, unchanged; "manual" for a named model
  std::string capability;  // display form of the answering entry's first capability
  std::optional<std::string> response;
  bool fallback_used = false;
  std::optional<std::uint64_t> latency_ms;
  Timestamp timestamp;
};

struct RouterStatus {
  // Task-type word to the ids listed for its capability, in the fixed word order.
  std::vector<std::pair<std::string, std::vector<std::string>>> routing_table;
  RegistryStatus registry;
  RouterConfig config;
};

template <typename Json>
void to_json(Json& j, const RouterConfig& c) {
  j = Json::object();
  j["default_task_type"] = c.default_task_type;
  j["max_fallback_depth"] = c.max_fallback_depth;
  j["auto_disable_degraded"] = c.auto_disable_degraded;
}
template <typename Json>
void to_json(Json& j, const RouterStatus& s) {
  Json table = Json::object();
  for (const auto& [word, ids] : s.routing_table) table[word] = ids;
  j = Json::object();
  j["routing_table"] = std::move(table);
  j["registry"] = s.registry;
  j["config"] = s.config;
}

// Full Unicode lower-casing of the whole text, then an exact match against the fixed word
// table; anything else (the empty text and "general" included) is General.
ModelCapability task_type_to_capability(std::string_view task_type);

// 1.0 for an entry never tried, else 1 - failures / requests.
double success_rate(const ModelEntry& entry);

// Stable: higher success rate first, then lower average latency, then the given order.
void rank_candidates(std::vector<ModelEntry>& candidates);

// The longest prefix of at most 80 bytes that ends on a character boundary.
std::string_view prompt_preview(std::string_view prompt);

}  // namespace tessaly::cognitive_mesh
