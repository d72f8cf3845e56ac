// The model registry: the in-memory table of routable language models, each with its
// capabilities and running statistics. The router reads candidates from it and records one
// statistics update per attempt; status views read summaries. Nothing of it is stored.
//
// `ModelTable` is the plain table (not thread-safe). `ModelRegistry` guards it with one
// std::shared_mutex: readers run together, `register_model` and `record_request` are exclusive,
// and the lock is taken and released within one step that never suspends, so no caller awaits
// it. Every result is a copy.
//
// Entries keep their insertion order (a re-registered id keeps its place), so every listing,
// and with it the router's tie order, is the same from run to run.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/time_text.h"

namespace tessaly::cognitive_mesh {

enum class ModelCapability : std::uint8_t {
  Reasoning,
  Coding,
  Fast,
  Creative,
  General,
  Multimodal
};
enum class ModelStatus : std::uint8_t { Available, Active, Degraded, Offline, Unknown };

inline constexpr ModelCapability kAllCapabilities[] = {
    ModelCapability::Reasoning, ModelCapability::Coding,  ModelCapability::Fast,
    ModelCapability::Creative,  ModelCapability::General, ModelCapability::Multimodal};

// JSON form: lower case ("reasoning"). Display form: the value's name ("Reasoning").
std::string_view json_name(ModelCapability c);
std::string_view display_name(ModelCapability c);
std::string_view json_name(ModelStatus s);
std::string_view display_name(ModelStatus s);
// Display form of a list: "[Reasoning, Coding]"; "[]" when empty.
std::string display_list(const std::vector<ModelCapability>& capabilities);

struct ModelEntry {
  std::string id;
  std::string display_name;
  std::string endpoint_name;
  std::string api_model;  // the model name sent to the endpoint
  std::vector<ModelCapability> capabilities;
  ModelStatus status = ModelStatus::Available;
  std::uint64_t avg_latency_ms = 0;
  std::uint64_t request_count = 0;
  std::uint64_t failure_count = 0;
  std::optional<Timestamp> last_used;
  std::optional<Timestamp> last_health_check;  // never set

  friend bool operator==(const ModelEntry&, const ModelEntry&) = default;
};

struct RegistryStatus {
  std::uint64_t total_models = 0;
  std::uint64_t available_models = 0;  // every status but Offline
  std::uint64_t active_models = 0;
  std::uint64_t degraded_models = 0;
  std::vector<ModelEntry> models;
  Timestamp last_updated;
};

// JSON objects in declared member order (an ordered_json keeps it; a json sorts it).
template <typename Json>
void to_json(Json& j, ModelCapability c) {
  j = std::string(json_name(c));
}
template <typename Json>
void to_json(Json& j, ModelStatus s) {
  j = std::string(json_name(s));
}
template <typename Json>
void to_json(Json& j, const ModelEntry& e) {
  auto time_or_null = [](const std::optional<Timestamp>& t) {
    return t ? Json(format_rfc3339(*t)) : Json(nullptr);
  };
  j = Json::object();
  j["id"] = e.id;
  j["display_name"] = e.display_name;
  j["endpoint_name"] = e.endpoint_name;
  j["api_model"] = e.api_model;
  j["capabilities"] = e.capabilities;
  j["status"] = e.status;
  j["avg_latency_ms"] = e.avg_latency_ms;
  j["request_count"] = e.request_count;
  j["failure_count"] = e.failure_count;
  j["last_used"] = time_or_null(e.last_used);
  j["last_health_check"] = time_or_null(e.last_health_check);
}
template <typename Json>
void to_json(Json& j, const RegistryStatus& s) {
  j = Json::object();
  j["total_models"] = s.total_models;
  j["available_models"] = s.available_models;
  j["active_models"] = s.active_models;
  j["degraded_models"] = s.degraded_models;
  j["models"] = s.models;
  j["last_updated"] = format_rfc3339(s.last_updated);
}

// The plain table, in insertion order.
class ModelTable {
 public:
  // Inserts under the entry's id; an existing entry with that id is replaced whole, in place.
  void insert(ModelEntry entry);
  const ModelEntry* find(std::string_view id) const;
  const std::vector<ModelEntry>& entries() const { return entries_; }
  // Entries that list `c` and are not Offline.
  std::vector<ModelEntry> with_capability(ModelCapability c) const;
  // Entries that are not Offline.
  std::vector<ModelEntry> available() const;
  // One attempt: counts, the halving latency average (a stored 0 is replaced), last use `now`.
  // An unknown id changes nothing.
  void record(std::string_view id, bool success, std::uint64_t latency_ms, Timestamp now);
  RegistryStatus summary(Timestamp now) const;

 private:
  std::vector<ModelEntry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Every operation is one short, non-suspending step on the table, so a plain reader-writer
// mutex guards it: under load an async lock's hand-off to a waiter on another worker held the
// table idle for a thread wake-up per write, and every routed request writes.
class ModelRegistry {
 public:
  // Logs "Registering model: ..." before it waits for the write lock. (`register` is a keyword.)
  boost::asio::awaitable<void> register_model(ModelEntry entry);
  boost::asio::awaitable<std::optional<ModelEntry>> get(std::string id);
  boost::asio::awaitable<std::vector<ModelEntry>> list_all();
  // Entries that list the capability and are not Offline.
  boost::asio::awaitable<std::vector<ModelEntry>> list_by_capability(ModelCapability c);
  // Entries that are not Offline.
  boost::asio::awaitable<std::vector<ModelEntry>> list_available();
  // One attempt of an entry; an unknown id changes nothing.
  boost::asio::awaitable<void> record_request(std::string id, bool success,
                                              std::uint64_t latency_ms);
  // Counts and entries from one locked moment.
  boost::asio::awaitable<RegistryStatus> status_summary();

 private:
  mutable std::shared_mutex mutex_;
  ModelTable table_;
};
}  // namespace tessaly::cognitive_mesh
