#include <nlohmann/json.hpp>

#include "common/time_text.h"
#include "interface/server/handlers.h"

namespace tessaly::interface::server {

namespace {

nlohmann::json entry_json(const memory_store::MemoryEntry& entry) {
  nlohmann::json metadata = nlohmann::json::object();
  for (const auto& [key, value] : entry.metadata) metadata[key] = value;
  return {{"content", entry.content},
          {"id", entry.id},
          {"metadata", std::move(metadata)},
          {"tags", entry.tags},
          {"timestamp", format_rfc3339(entry.timestamp)}};
}

}  // namespace

// All or nothing: one unreadable entry fails the whole listing.
asio::awaitable<Response> handle_memories(AppState state, Request) {
  auto entries = state.memory_store.get_all();
  if (!entries) {
    co_return json_answer({{"message", entries.error().message()}, {"status", "error"}});
  }
  nlohmann::json memories = nlohmann::json::array();
  memories.get_ref<nlohmann::json::array_t&>().reserve(entries->size());
  for (const auto& entry : *entries) memories.push_back(entry_json(entry));
  co_return json_answer({{"memories", std::move(memories)}, {"status", "success"}});
}

}  // namespace tessaly::interface::server
