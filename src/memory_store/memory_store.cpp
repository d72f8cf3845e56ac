/*
 * Turns memory entries into compact JSON and back, and keeps them in the key-value store's default
 * tree, keyed by a fresh UUID. store builds the entry, serializes it with write_entry and writes
 * it durably. get_all scans the tree and parses each value with read_entry, stopping at the first
 * value it cannot read.
 */
#include "memory_store/memory_store.h"

#include <fmt/format.h>

#include <exception>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/json_text.h"
#include "common/log.h"
#include "common/uuid.h"

namespace tessaly::memory_store {
namespace {

constexpr const char* kTarget = "tessaly::memory_store";

}  // namespace

Result<std::string> write_entry(const MemoryEntry& e) {
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  // Copying into an ordered object keeps the map's sorted key order in the output text.
  for (const auto& [k, v] : e.metadata) metadata[k] = v;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = e.id;
  j["content"] = e.content;
  j["timestamp"] = format_rfc3339(e.timestamp);
  j["tags"] = e.tags;
  j["metadata"] = std::move(metadata);
  // Serializing may throw; the exception's text becomes the error instead.
  try {
    return json::compact(j);
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
}

Result<MemoryEntry> read_entry(std::string_view bytes) { return json::read<MemoryEntry>(bytes); }

MemoryStore::MemoryStore(kv::Store db, std::string storage_path)
    : db_(std::move(db)), storage_path_(std::move(storage_path)) {}

Result<MemoryStore> MemoryStore::with_storage_path(std::string path) {
  auto db = kv::Store::open(path);
  if (!db) return fail(fmt::format("Failed to open memory database: {}", db.error().message()));
  return MemoryStore(std::move(*db), std::move(path));
}

Result<std::string> MemoryStore::store(std::string content) const {
  MemoryEntry entry;
  entry.id = new_uuid_v4();
  TLOG_INFO(kTarget, "Storing memory entry: {}", entry.id);
  entry.content = std::move(content);
  entry.timestamp = now_utc();
  // A failure here returns before anything is written to the tree.
  auto json = write_entry(entry);
  if (!json) return fail(std::move(json).error());
  // A synced write-ahead log makes the entry durable at the cost of one fsync, not a flush.
  if (auto put = db_.default_tree().put_durable(entry.id, *json); !put) {
    return fail(std::move(put).error());
  }
  TLOG_DEBUG(kTarget, "Memory entry stored successfully");
  return entry.id;
}

Result<std::vector<MemoryEntry>> MemoryStore::get_all() const {
  TLOG_INFO(kTarget, "Retrieving all memory entries");
  std::vector<MemoryEntry> entries;
  // Holds a read failure raised inside the scan callback; returning false stops the scan, and this
  // failure is reported only after the scan's own error has been checked.
  Result<void> unreadable;
  auto scanned = db_.default_tree().for_each([&](std::string_view, std::string_view value) {
    auto entry = read_entry(value);
    if (!entry) {
      unreadable = fail(std::move(entry).error());
      return false;
    }
    entries.push_back(std::move(*entry));
    return true;
  });
  if (!scanned) return fail(std::move(scanned).error());
  if (!unreadable) return fail(std::move(unreadable).error());
  return entries;
}

}  // namespace tessaly::memory_store
