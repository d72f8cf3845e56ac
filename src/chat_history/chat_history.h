// The node's conversation store: chat sessions and their messages in a key-value store
// directory (trees "chat_sessions" and "chat_messages"), with an in-memory cache of every
// session created or written to since the process started.
//
// Thread-safety: all operations may be called from any task or thread at once. The cache sits
// behind a fair async reader-writer lock, the only thing the operations wait for; the store
// calls run inline. A session that is not cached is read from the store (its record and every
// message) with no lock held, then inserted under the write lock unless another task cached it
// meanwhile; a message stored by another task during that read is cached and counted once.
// Errors carry the message of the store or of the JSON reader or writer unchanged; nothing is
// logged on failure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chat_history/records.h"
#include "common/async_lock.h"
#include "common/error.h"
#include "kv/kv.h"

namespace tessaly::chat_history {

inline constexpr std::string_view kSessionsTree = "chat_sessions";
inline constexpr std::string_view kMessagesTree = "chat_messages";
inline constexpr std::uint64_t kDefaultHistoryLimit = 50;

class ChatHistory {
 public:
  // Opens (creating when missing) the store directory at `path`, with an empty cache.
  static Result<std::shared_ptr<ChatHistory>> open(const std::filesystem::path& path);

  // No id: `create_session` without a title. An id with a stored record (which must be
  // readable): that id, nothing changes. An id without one: stores a "Chat" record counting the
  // session's messages and caches it; a cached entry keeps its messages, an uncached one is
  // filled with the messages already stored for the session.
  asio::awaitable<Result<std::string>> ensure_session(std::optional<std::string> session_id);

  // Stores and caches a new session titled `title` ("New Chat" when absent); returns its id.
  asio::awaitable<Result<std::string>> create_session(
      std::optional<std::string> title = std::nullopt);

  // Stores the message, then appends it to the cached session and counts it. A session missing
  // from the cache is first loaded from the store: its stored record (which must be readable)
  // or a new "Restored" one, and its stored messages in time order. The session record is then
  // rewritten, except while a "Restored" entry holds only this one message. When that rewrite
  // fails the error is returned; the message stays stored and cached, and the stored record
  // lags by it until the session's next message rewrites it from the cache.
  asio::awaitable<Result<ChatMessage>> add_message(
      std::string session_id, MessageRole role, std::string content,
      std::optional<std::string> tool_name = std::nullopt,
      std::optional<std::map<std::string, std::string>> metadata = std::nullopt);

  // The last `limit` (50 when absent) messages of the session, oldest first: from the cache in
  // append order, else from the store in time order (ties by message id).
  asio::awaitable<Result<std::vector<ChatMessage>>> get_history(
      std::string session_id, std::optional<std::uint64_t> limit = std::nullopt);

  // The open directory, for inspection.
  const kv::Store& store() const { return store_; }

 private:
  friend class ChatHistoryPeer;  // tests: holds the cache lock to order operations

  class InFlight;
  ChatHistory(kv::Store store, kv::Tree sessions, kv::Tree messages);

  // Every readable stored message of the session, by timestamp (stable on key order).
  Result<std::vector<ChatMessage>> stored_messages(std::string_view session_id) const;
  // A cache entry for `record` holding the session's stored messages, less those still in
  // flight; called with no lock held.
  Result<SessionBuffer> restore_entry(ChatSession record) const;
  // Whether the session has a cache entry, under the read lock; entries are never removed.
  asio::awaitable<bool> is_cached(const std::string& session_id);
  Result<void> write_record(const ChatSession& session);

  kv::Store store_;
  kv::Tree sessions_;
  kv::Tree messages_;

  // Guards `cache_`. Writers hold it across the session-record write, never across a
  // message write or a store scan (of a history or of a session being restored).
  AsyncRwLock cache_lock_;
  std::unordered_map<std::string, SessionBuffer> cache_;

  // Ids of messages stored but not yet appended to the cache: loading a session from the
  // store leaves them to their own `add_message`, which appends them.
  mutable std::mutex in_flight_mutex_;
  std::unordered_set<std::string> in_flight_;
};

}  // namespace tessaly::chat_history
