// The node's conversation store: chat sessions and their messages in a key-value store
// directory (trees "chat_sessions" and "chat_messages"), with an in-memory cache of every
// session created or written to since the process started.
//
// Thread-safety: all operations may be called from any task or thread at once. The map of
// cached sessions sits behind a reader-writer lock, taken only to look a session up or to
// insert one, never across a store call or a suspension. Each cached session has a small lock
// of its own, held across the one store write that records a change to it (never across a
// suspension): one session's records reach the store in the order of its messages, a reader
// of its history sees a message only once it is stored, and a second writer of the same
// session waits for that write, while other sessions write at the same time. A session that
// is not cached is read from the store (its record and every message) with no lock held, then
// inserted under the write lock unless another task cached it meanwhile. Messages are written
// only through their session's cache entry, so a session read from the store holds every
// message that this process stored for it, each once.
// Errors carry the message of the store or of the JSON reader or writer unchanged; nothing is
// logged on failure.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chat_history/records.h"
#include "common/error.h"
#include "kv/kv.h"

namespace tessaly::chat_history {

namespace asio = boost::asio;

inline constexpr std::string_view kSessionsTree = "chat_sessions";
inline constexpr std::string_view kMessagesTree = "chat_messages";
inline constexpr std::uint64_t kDefaultHistoryLimit = 50;

class ChatHistory {
 public:
  // Opens (creating when missing) the store directory at `path`, with an empty cache.
  static Result<std::shared_ptr<ChatHistory>> open(const std::filesystem::path& path);

  // No id: `create_session` without a title. An id with a stored record (cached with it, or
  // read from the store, where it must be readable): that id, nothing changes. An id without
  // one: stores a "Chat" record counting the session's messages and caches it; a cached entry
  // keeps its messages, an uncached one is filled with the messages already stored for the
  // session (and should another task cache the session meanwhile without a record, the record
  // is written again from that entry).
  asio::awaitable<Result<std::string>> ensure_session(std::optional<std::string> session_id);

  // Stores and caches a new session titled `title` ("New Chat" when absent); returns its id.
  asio::awaitable<Result<std::string>> create_session(
      std::optional<std::string> title = std::nullopt);

  // Stores the message together with the session record counting it (one batch, one log write),
  // then appends it to the cached session; `get_history` sees it once both are stored. A
  // session missing from the cache is first loaded from the store: its stored record (which
  // must be readable) or a new "Restored" one, and its stored messages in time order. The
  // record is left out of the batch only while a "Restored" entry without a stored record
  // holds no message yet. When the write fails the error is returned and neither is stored;
  // the cache keeps no trace of the message (a session loaded for it stays cached as the store
  // has it).
  asio::awaitable<Result<ChatMessage>> add_message(
      std::string session_id, MessageRole role, std::string content,
      std::optional<std::string> tool_name = std::nullopt,
      std::optional<std::map<std::string, std::string>> metadata = std::nullopt);

  // The last `limit` (50 when absent) messages of the session, oldest first: from the cache in
  // append order, else from the store in time order (ties by message id). Either way a text
  // reads as the store keeps it, invalid UTF-8 replaced by U+FFFD.
  asio::awaitable<Result<std::vector<ChatMessage>>> get_history(
      std::string session_id, std::optional<std::uint64_t> limit = std::nullopt);

  // What `get_history` answers, as the answer text of `append_messages_json` with its count;
  // cached messages are kept in that form and joined in place.
  struct HistoryText {
    std::size_t count = 0;
    std::string json;
  };
  asio::awaitable<Result<HistoryText>> get_history_json(
      std::string session_id, std::optional<std::uint64_t> limit = std::nullopt);

  // The open directory, for inspection.
  const kv::Store& store() const { return store_; }

 private:
  friend class ChatHistoryPeer;  // tests: holds the cache lock to order operations

  // A cached session. Entries are never removed or moved, so a pointer to one stays valid
  // without the map's lock.
  struct Entry {
    // Guards the members below; held across the store write of a change, never across a
    // suspension.
    std::mutex mutex;
    SessionBuffer buffer;
    // The store holds a record for the session: once it does, every message rewrites it.
    bool has_record = true;
  };

  ChatHistory(kv::Store store, kv::Tree sessions, kv::Tree messages);

  // Every readable stored message of the session, by timestamp (stable on key order).
  Result<std::vector<ChatMessage>> stored_messages(std::string_view session_id) const;
  // A cache entry's contents for `record` holding the session's stored messages, counted;
  // called with no lock held.
  Result<SessionBuffer> restore_entry(ChatSession record) const;
  // The session's entry, or null, looked up under the read lock.
  Entry* find(const std::string& session_id);
  // Inserts `buffer` under the write lock unless the session is cached by now; returns the
  // entry that is cached and whether it is the new one.
  std::pair<Entry*, bool> insert(const std::string& session_id, SessionBuffer buffer,
                                 bool has_record);
  // The store holds the entry's record.
  static bool recorded(Entry& entry);
  // Gives a cached session the "Chat" record, stored and cached, keeping its messages.
  Result<void> make_chat_record(Entry& entry);
  // Stores the message (`json` under `key`) with the record counting it, then caches both (the
  // message in its `answer` form).
  Result<void> append(Entry& entry, std::string answer, std::string_view key,
                      std::string_view json);
  // The last `limit` cached messages, oldest first.
  static std::vector<std::string> cached_tail(Entry& entry, std::uint64_t limit);
  static HistoryText cached_tail_json(Entry& entry, std::uint64_t limit);
  Result<void> write_record(const ChatSession& session);

  kv::Store store_;
  kv::Tree sessions_;
  kv::Tree messages_;

  // A blocking reader-writer lock that counts the threads waiting for it, readers and writers
  // apart (for the tests). It is held only for a hash look-up or insert: a fair async lock hands
  // itself to a suspended waiter, and with an insert for every new session those hand-offs'
  // wake-ups became a queue that grew without bound.
  class CacheLock {
   public:
    void lock() {
      if (!mutex_.try_lock()) counted(writers_, [this] { mutex_.lock(); });
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }
    void lock_shared() {
      if (!mutex_.try_lock_shared()) counted(readers_, [this] { mutex_.lock_shared(); });
    }
    bool try_lock_shared() { return mutex_.try_lock_shared(); }
    void unlock_shared() { mutex_.unlock_shared(); }
    std::size_t readers_waiting() const { return readers_.load(); }
    std::size_t writers_waiting() const { return writers_.load(); }

   private:
    template <typename Wait>
    static void counted(std::atomic<std::size_t>& count, Wait wait) {
      ++count;
      wait();
      --count;
    }
    std::shared_mutex mutex_;
    std::atomic<std::size_t> readers_{0};
    std::atomic<std::size_t> writers_{0};
  };

  // Guards the map `cache_`, not the entries in it.
  CacheLock cache_lock_;
  std::unordered_map<std::string, Entry> cache_;
};

}  // namespace tessaly::chat_history
