#include "cognitive_mesh/registry.h"

#include <algorithm>

#include "common/log.h"

namespace tessaly::cognitive_mesh {

namespace asio = boost::asio;

std::string_view json_name(ModelCapability c) {
  switch (c) {
    case ModelCapability::Reasoning:
      return "reasoning";
    case ModelCapability::Coding:
      return "coding";
    case ModelCapability::Fast:
      return "fast";
    case ModelCapability::Creative:
      return "creative";
    case ModelCapability::General:
      return "general";
    case ModelCapability::Multimodal:
      return "multimodal";
  }
  return "general";
}

std::string_view display_name(ModelCapability c) {
  switch (c) {
    case ModelCapability::Reasoning:
      return "Reasoning";
    case ModelCapability::Coding:
      return "Coding";
    case ModelCapability::Fast:
      return "Fast";
    case ModelCapability::Creative:
      return "Creative";
    case ModelCapability::General:
      return "General";
    case ModelCapability::Multimodal:
      return "Multimodal";
  }
  return "General";
}

std::string_view json_name(ModelStatus s) {
  switch (s) {
    case ModelStatus::Available:
      return "available";
    case ModelStatus::Active:
      return "active";
    case ModelStatus::Degraded:
      return "degraded";
    case ModelStatus::Offline:
      return "offline";
    case ModelStatus::Unknown:
      return "unknown";
  }
  return "unknown";
}

std::string_view display_name(ModelStatus s) {
  switch (s) {
    case ModelStatus::Available:
      return "Available";
    case ModelStatus::Active:
      return "Active";
    case ModelStatus::Degraded:
      return "Degraded";
    case ModelStatus::Offline:
      return "Offline";
    case ModelStatus::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

std::string display_list(const std::vector<ModelCapability>& capabilities) {
  std::string out = "[";
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    if (i > 0) out += ", ";
    out += display_name(capabilities[i]);
  }
  out += ']';
  return out;
}

void ModelTable::insert(ModelEntry entry) {
  auto it = index_.find(entry.id);
  if (it != index_.end()) {
    entries_[it->second] = std::move(entry);
    return;
  }
  index_.emplace(entry.id, entries_.size());
  entries_.push_back(std::move(entry));
}

const ModelEntry* ModelTable::find(std::string_view id) const {
  // The index is keyed by std::string; a transparent hash is not worth it for a handful of ids.
  auto it = index_.find(std::string(id));
  return it == index_.end() ? nullptr : &entries_[it->second];
}

std::vector<ModelEntry> ModelTable::with_capability(ModelCapability c) const {
  std::vector<ModelEntry> out;
  for (const auto& e : entries_) {
    if (e.status != ModelStatus::Offline &&
        std::find(e.capabilities.begin(), e.capabilities.end(), c) != e.capabilities.end()) {
      out.push_back(e);
    }
  }
  return out;
}

std::vector<ModelEntry> ModelTable::available() const {
  std::vector<ModelEntry> out;
  for (const auto& e : entries_) {
    if (e.status != ModelStatus::Offline) out.push_back(e);
  }
  return out;
}

void ModelTable::record(std::string_view id, bool success, std::uint64_t latency_ms,
                        Timestamp now) {
  auto it = index_.find(std::string(id));
  if (it == index_.end()) return;
  ModelEntry& e = entries_[it->second];
  e.request_count += 1;
  if (!success) e.failure_count += 1;
  // Halving average, floor((a + b) / 2) written so that huge latencies cannot wrap.
  const std::uint64_t a = e.avg_latency_ms;
  e.avg_latency_ms = a == 0 ? latency_ms : a / 2 + latency_ms / 2 + (a & latency_ms & 1);
  e.last_used = now;
}

RegistryStatus ModelTable::summary(Timestamp now) const {
  RegistryStatus s;
  s.total_models = entries_.size();
  for (const auto& e : entries_) {
    if (e.status != ModelStatus::Offline) ++s.available_models;
    if (e.status == ModelStatus::Active) ++s.active_models;
    if (e.status == ModelStatus::Degraded) ++s.degraded_models;
  }
  s.models = entries_;
  s.last_updated = now;
  return s;
}

asio::awaitable<void> ModelRegistry::register_model(ModelEntry entry) {
  TLOG_INFO("tessaly::cognitive_mesh::registry",
            "Registering model: {} (capabilities: {}, endpoint: {})", entry.id,
            display_list(entry.capabilities), entry.endpoint_name);
  auto models = co_await models_.write();
  models->insert(std::move(entry));
}

asio::awaitable<std::optional<ModelEntry>> ModelRegistry::get(std::string id) {
  auto models = co_await models_.read();
  const ModelEntry* e = models->find(id);
  co_return e ? std::optional<ModelEntry>(*e) : std::nullopt;
}

asio::awaitable<std::vector<ModelEntry>> ModelRegistry::list_all() {
  auto models = co_await models_.read();
  co_return models->entries();
}

asio::awaitable<std::vector<ModelEntry>> ModelRegistry::list_by_capability(ModelCapability c) {
  auto models = co_await models_.read();
  co_return models->with_capability(c);
}

asio::awaitable<std::vector<ModelEntry>> ModelRegistry::list_available() {
  auto models = co_await models_.read();
  co_return models->available();
}

asio::awaitable<void> ModelRegistry::record_request(std::string id, bool success,
                                                    std::uint64_t latency_ms) {
  auto models = co_await models_.write();
  models->record(id, success, latency_ms, now_utc());
}

asio::awaitable<RegistryStatus> ModelRegistry::status_summary() {
  auto models = co_await models_.read();
  co_return models->summary(now_utc());
}

}  // namespace tessaly::cognitive_mesh
