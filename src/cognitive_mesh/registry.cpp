/*
 * Gives each capability and status its JSON and display names, and implements the model table and
 * the locked registry that wraps it. `ModelTable` keeps its entries in a vector plus a map from id
 * to vector position. Insert either appends or replaces in place, and the table has no removal, so
 * a stored position stays valid for the table's whole life. Each `ModelRegistry` method takes the
 * shared lock (reads) or the unique lock (insert, record). It does one table call under that lock
 * and hands back a copy, so no caller keeps a pointer into the table after the lock is released.
 */
#include "cognitive_mesh/registry.h"

#include <algorithm>
#include <iterator>

#include "common/log.h"

namespace tessaly::cognitive_mesh {

namespace asio = boost::asio;

namespace {

struct Names {
  std::string_view json;
  std::string_view display;
};

// Indexed by the enumerators, in declaration order.
constexpr Names kCapabilityNames[] = {
    {"reasoning", "Reasoning"}, {"coding", "Coding"},   {"fast", "Fast"},
    {"creative", "Creative"},   {"general", "General"}, {"multimodal", "Multimodal"},
};
// Also in enumerator order, with Unknown last; the out-of-range fallback below relies on that.
constexpr Names kStatusNames[] = {
    {"available", "Available"}, {"active", "Active"},   {"degraded", "Degraded"},
    {"offline", "Offline"},     {"unknown", "Unknown"},
};
// Adding an enumerator without a name row stops the build here rather than letting a lookup read
// past a table.
static_assert(std::size(kCapabilityNames) == std::size(kAllCapabilities));
static_assert(std::size(kStatusNames) == static_cast<std::size_t>(ModelStatus::Unknown) + 1);

// A value outside the enumerators, which a cast from an integer can produce, gets General's names
// instead of an out-of-bounds read: a capability of 9 yields "general" / "General".
const Names& names(ModelCapability c) {
  const auto i = static_cast<std::size_t>(c);
  return kCapabilityNames[i < std::size(kCapabilityNames)
                              ? i
                              : static_cast<std::size_t>(ModelCapability::General)];
}
// Same guard for statuses: an out-of-range value gets Unknown's names.
const Names& names(ModelStatus s) {
  const auto i = static_cast<std::size_t>(s);
  return kStatusNames[i < std::size(kStatusNames) ? i
                                                  : static_cast<std::size_t>(ModelStatus::Unknown)];
}

}  // namespace

std::string_view json_name(ModelCapability c) { return names(c).json; }
std::string_view display_name(ModelCapability c) { return names(c).display; }
std::string_view json_name(ModelStatus s) { return names(s).json; }
std::string_view display_name(ModelStatus s) { return names(s).display; }

std::string display_list(const std::vector<ModelCapability>& capabilities) {
  std::string out = "[";
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    if (i > 0) out += ", ";
    out += display_name(capabilities[i]);
  }
  out += ']';
  return out;
}

// A replaced entry keeps its vector slot, so its index entry needs no change and listings keep
// their order.
void ModelTable::insert(ModelEntry entry) {
  auto it = index_.find(entry.id);
  if (it != index_.end()) {
    entries_[it->second] = std::move(entry);
    return;
  }
  // The id is copied into the index before the entry is moved, and the current size is the
  // position push_back is about to fill.
  index_.emplace(entry.id, entries_.size());
  entries_.push_back(std::move(entry));
}

const ModelEntry* ModelTable::find(std::string_view id) const {
  // The index is keyed by std::string; a transparent hash is not worth it for a handful of ids.
  auto it = index_.find(std::string(id));
  // The pointer aims into entries_ and holds only until an insert grows the vector; the registry
  // copies the entry before its lock is released.
  return it == index_.end() ? nullptr : &entries_[it->second];
}

// Returns copies in insertion order, which is the tie order the router's stable ranking keeps.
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
  // The index maps straight to the slot; no search of entries_ is needed.
  ModelEntry& e = entries_[it->second];
  e.request_count += 1;
  if (!success) e.failure_count += 1;
  // Halving average, floor((a + b) / 2) written so that huge latencies cannot wrap.
  const std::uint64_t a = e.avg_latency_ms;
  // Halving each side first keeps the sum within range, and the last term adds back the 1 lost
  // when both are odd. With a=5 and latency 7 that gives 2+3+1 = 6 = floor(12/2); with a=4 and
  // latency 10 it gives 2+5+0 = 7.
  e.avg_latency_ms = a == 0 ? latency_ms : a / 2 + latency_ms / 2 + (a & latency_ms & 1);
  e.last_used = now;
}

// available_models counts Unknown and Degraded entries too, since only Offline is excluded; models
// is a full copy in insertion order.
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
  // The log line runs before the lock, so it is written even while a long read is holding the
  // table.
  TLOG_INFO("tessaly::cognitive_mesh::registry",
            "Registering model: {} (capabilities: {}, endpoint: {})", entry.id,
            display_list(entry.capabilities), entry.endpoint_name);
  std::unique_lock lock(mutex_);
  table_.insert(std::move(entry));
  co_return;
}

// Returns a copy made under the shared lock, never the table's pointer.
asio::awaitable<std::optional<ModelEntry>> ModelRegistry::get(std::string id) {
  std::shared_lock lock(mutex_);
  const ModelEntry* e = table_.find(id);
  co_return e ? std::optional<ModelEntry>(*e) : std::nullopt;
}

asio::awaitable<std::vector<ModelEntry>> ModelRegistry::list_all() {
  std::shared_lock lock(mutex_);
  co_return table_.entries();
}

asio::awaitable<std::vector<ModelEntry>> ModelRegistry::list_by_capability(ModelCapability c) {
  std::shared_lock lock(mutex_);
  co_return table_.with_capability(c);
}

asio::awaitable<std::vector<ModelEntry>> ModelRegistry::list_available() {
  std::shared_lock lock(mutex_);
  co_return table_.available();
}

asio::awaitable<void> ModelRegistry::record_request(std::string id, bool success,
                                                    std::uint64_t latency_ms) {
  // The clock is read before the exclusive lock is taken, so the time call does not lengthen the
  // write hold.
  const Timestamp now = now_utc();
  std::unique_lock lock(mutex_);
  table_.record(id, success, latency_ms, now);
  co_return;
}

asio::awaitable<RegistryStatus> ModelRegistry::status_summary() {
  // As with record_request, the time is taken outside the lock; counts and the models copy come
  // from one locked moment.
  const Timestamp now = now_utc();
  std::shared_lock lock(mutex_);
  co_return table_.summary(now);
}

}  // namespace tessaly::cognitive_mesh
