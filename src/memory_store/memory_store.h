// The memory store: free-text entries kept durably in the default tree of a key-value store
// directory, one compact JSON record per entry under its id.
//
// Thread-safety: a `MemoryStore` is a cheap handle; copies share one open directory and may be
// used from any thread at once. Operations are synchronous; `store` waits for the disk. Errors
// carry the message of the store or of the JSON reader or writer unchanged.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_reader.h"
#include "common/time_text.h"
#include "kv/kv.h"

namespace tessaly::memory_store {

struct MemoryEntry {
  std::string id;
  std::string content;
  Timestamp timestamp;
  std::vector<std::string> tags;
  std::map<std::string, std::string> metadata;

  friend bool operator==(const MemoryEntry&, const MemoryEntry&) = default;
};

constexpr auto json_record(json::Of<MemoryEntry>) {
  return json::record("MemoryEntry", json::field("id", &MemoryEntry::id),
                      json::field("content", &MemoryEntry::content),
                      json::field("timestamp", &MemoryEntry::timestamp),
                      json::field("tags", &MemoryEntry::tags),
                      json::field("metadata", &MemoryEntry::metadata));
}

// Compact JSON, members in declared order, the time as RFC 3339 UTC text.
Result<std::string> write_entry(const MemoryEntry& entry);
// One JSON value (object with all five members, or positional array), nothing after it.
Result<MemoryEntry> read_entry(std::string_view bytes);

class MemoryStore {
 public:
  // Opens (creating when missing) the directory at `path`. Fails with "Failed to open memory
  // database: {}" and the store's message, among others when another process holds it.
  static Result<MemoryStore> with_storage_path(std::string path);

  // Stores a new entry {new id, `content`, now, no tags, no metadata} and waits until it is on
  // disk; returns its id.
  Result<std::string> store(std::string content) const;

  // Every entry in key order (byte order of the ids). The first unreadable value fails the call.
  Result<std::vector<MemoryEntry>> get_all() const;

  const std::string& storage_path() const { return storage_path_; }
  const kv::Store& db() const { return db_; }

 private:
  MemoryStore(kv::Store db, std::string storage_path);

  kv::Store db_;
  std::string storage_path_;
};

}  // namespace tessaly::memory_store
