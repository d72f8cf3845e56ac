// The cognitive router: maps a task type to a model capability, ranks the registry's candidates
// by success rate and latency, and tries the best ones in turn through the attached endpoint
// client until one answers. Every attempt is recorded in the registry.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud_node/cloud_node.h"
#include "cloud_node/stream.h"
#include "cognitive_mesh/registry.h"
#include "common/async_lock.h"
#include "common/error.h"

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

// The streamed answer of `route_stream` with the entry that serves it.
struct RoutedStream {
  cloud_node::TokenStream stream;
  std::string model_id;
  std::string endpoint_name;
  bool fallback_used = false;
};

// Thread-safe: any number of routings run at once. The only lock of its own guards the
// endpoint-client slot; an attempt holds its read lock across the whole endpoint call, and the
// registry's lock is never requested while it is held.
class CognitiveRouter {
 public:
  explicit CognitiveRouter(std::shared_ptr<ModelRegistry> registry);

  const std::shared_ptr<ModelRegistry>& registry() const { return registry_; }
  const RouterConfig& config() const { return config_; }

  // Replaces the attached endpoint client; waits until no attempt is in flight.
  boost::asio::awaitable<void> set_cloud_node(std::shared_ptr<cloud_node::CloudNode> node);

  // Tries the best-ranked candidates for the task type's capability (General when it has
  // none), at most `max_fallback_depth`, until one answers. Fails with "All {} candidate models
  // failed for task type '{}'".
  boost::asio::awaitable<Result<RoutingResult>> route(std::string prompt, std::string task_type);
  // One attempt with the named entry, which must be registered and not Offline.
  boost::asio::awaitable<Result<RoutingResult>> route_to_model(std::string model_id,
                                                               std::string prompt);
  // Opens a lazy stream on the best-ranked candidate only; records nothing.
  boost::asio::awaitable<Result<RoutedStream>> route_stream(std::string prompt,
                                                            std::string task_type);
  boost::asio::awaitable<RouterStatus> status() const;

 private:
  boost::asio::awaitable<Result<RoutingResult>> select_and_execute(
      std::vector<ModelEntry> candidates, const std::string& prompt, const std::string& task_type,
      bool general_fallback);
  // The answer text, or none; the reason is logged.
  boost::asio::awaitable<std::optional<std::string>> execute_with_model(const ModelEntry& entry,
                                                                        const std::string& prompt);

  std::shared_ptr<ModelRegistry> registry_;
  AsyncShared<std::shared_ptr<cloud_node::CloudNode>> slot_{nullptr};  // empty until attached
  RouterConfig config_;
};

}  // namespace tessaly::cognitive_mesh
