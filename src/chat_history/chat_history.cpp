/*
 * Keeps chat sessions and their messages in two key-value trees, and caches each session it
 * creates, restores or writes to so that history reads can be answered from memory. Callers look a
 * session up with find under the shared cache lock. On a miss, restore_entry rebuilds the session
 * from the store with no lock held, and insert places it, keeping whichever entry arrived first.
 * Changes to a cached session go through append or make_chat_record under the entry's own mutex.
 * Both write to the store first and change the cache only when that write succeeds.
 */
#include "chat_history/chat_history.h"

#include <algorithm>
#include <span>
#include <utility>

#include "common/log.h"
#include "common/uuid.h"

namespace tessaly::chat_history {
namespace {

constexpr const char* kTarget = "tessaly::chat_history";

// Both timestamps come from separate now_utc calls, so updated_at can be slightly later than
// created_at; message_count starts at zero.
ChatSession new_record(std::string id, std::string title) {
  ChatSession s;
  s.id = std::move(id);
  s.title = std::move(title);
  s.created_at = now_utc();
  s.updated_at = now_utc();
  return s;
}

// A view of the last min(limit, size) elements, oldest first: with 120 elements and limit 50 it
// covers elements 70 to 119, and limit 0 gives an empty view. The view borrows from `all`, so it
// must not outlive that vector or any change to it.
template <typename T>
std::span<const T> tail(const std::vector<T>& all, std::uint64_t limit) {
  const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(limit, all.size()));
  return std::span(all).last(keep);
}

// Copies what `tail` selects, for callers that need the elements after the source is unlocked.
template <typename T>
std::vector<T> last(const std::vector<T>& all, std::uint64_t limit) {
  const auto kept = tail(all, limit);
  return std::vector<T>(kept.begin(), kept.end());
}

ChatHistory::HistoryText as_text(std::span<const ChatMessage> messages) {
  ChatHistory::HistoryText text;
  text.count = messages.size();
  append_messages_json(text.json, messages);
  return text;
}

// Cached messages are kept in their answer form already.
ChatHistory::HistoryText joined(std::span<const std::string> messages) {
  ChatHistory::HistoryText text;
  text.count = messages.size();
  // Reserves two brackets, one byte per message for commas (one more than the n-1 needed) and
  // every message's length: three 10-byte messages reserve 35 bytes and use 34.
  std::size_t size = 2 + messages.size();
  for (const auto& m : messages) size += m.size();
  text.json.reserve(size);
  text.json += '[';
  for (const auto& m : messages) {
    // Comparing addresses puts a comma before every element but the first; an empty span never
    // enters the loop and yields "[]".
    if (&m != &messages.front()) text.json += ',';
    text.json += m;
  }
  text.json += ']';
  return text;
}

// Parses each cached answer-form string back into a message; the first one that fails to read ends
// the call with its error, and nothing partial is returned.
Result<std::vector<ChatMessage>> read_all(const std::vector<std::string>& texts) {
  std::vector<ChatMessage> messages;
  messages.reserve(texts.size());
  for (const auto& text : texts) {
    auto message = read_message(text);
    if (!message) return fail(std::move(message).error());
    messages.push_back(std::move(*message));
  }
  return messages;
}

std::string answer_form(const ChatMessage& message) {
  std::string text;
  append_message_json(text, message);
  return text;
}

}  // namespace

ChatHistory::ChatHistory(kv::Store store, kv::Tree sessions, kv::Tree messages)
    : store_(std::move(store)), sessions_(std::move(sessions)), messages_(std::move(messages)) {}

// Opens the store with both trees named, then takes a handle to each; the first failing step's
// error is returned unchanged and no object is built.
Result<std::shared_ptr<ChatHistory>> ChatHistory::open(const std::filesystem::path& path) {
  auto store = kv::Store::open(path, {kSessionsTree, kMessagesTree});
  if (!store) return fail(std::move(store).error());
  auto sessions = store->tree(kSessionsTree);
  if (!sessions) return fail(std::move(sessions).error());
  auto messages = store->tree(kMessagesTree);
  if (!messages) return fail(std::move(messages).error());
  return std::shared_ptr<ChatHistory>(
      new ChatHistory(std::move(*store), std::move(*sessions), std::move(*messages)));
}

// Serializes the record and puts it under the session id in the sessions tree, replacing any
// earlier record.
Result<void> ChatHistory::write_record(const ChatSession& session) {
  auto json = write_session(session);
  if (!json) return fail(std::move(json).error());
  return sessions_.put(session.id, *json);
}

// The returned pointer is used after the shared lock is released; that holds because entries are
// never erased and std::unordered_map keeps element addresses through rehashing.
ChatHistory::Entry* ChatHistory::find(const std::string& session_id) {
  std::shared_lock lock(cache_lock_);
  auto it = cache_.find(session_id);
  return it == cache_.end() ? nullptr : &it->second;
}

std::pair<ChatHistory::Entry*, bool> ChatHistory::insert(const std::string& session_id,
                                                         SessionBuffer buffer, bool has_record) {
  std::lock_guard lock(cache_lock_);
  // try_emplace default-constructs an entry only when the id is absent; when it is present, the
  // passed buffer and flag are dropped and the caller gets the existing entry.
  auto [it, inserted] = cache_.try_emplace(session_id);
  if (inserted) {
    // Out of reach of every other task until the lock is released.
    it->second.buffer = std::move(buffer);
    it->second.has_record = has_record;
  }
  return {&it->second, inserted};
}

asio::awaitable<Result<std::string>> ChatHistory::create_session(std::optional<std::string> title) {
  auto record = new_record(new_uuid_v4(), title.value_or("New Chat"));
  // The record is stored before anything is cached, so a failed write leaves the cache untouched.
  if (auto written = write_record(record); !written) co_return fail(std::move(written).error());
  const std::string id = record.id;
  const std::string shown = record.title;
  {
    std::lock_guard lock(cache_lock_);
    // An id already in the cache keeps its Entry object but has its buffer replaced with the new
    // record and no messages.
    Entry& entry = cache_.try_emplace(id).first->second;
    std::lock_guard entry_lock(entry.mutex);  // uncontended but for an id drawn twice
    entry.buffer = SessionBuffer{std::move(record), {}};
    entry.has_record = true;
  }
  // No one else knows the id yet, so the line need not be written under the lock.
  TLOG_INFO(kTarget, "Created chat session: {} ({})", id, shown);
  co_return id;
}

Result<std::vector<ChatMessage>> ChatHistory::stored_messages(std::string_view session_id) const {
  std::vector<ChatMessage> found;
  // The ":" keeps sessions whose ids extend this one out of the scan; `session_id` decides.
  const std::string prefix = message_key(session_id, "");
  // Values that do not read as a message are skipped rather than failing the scan. A readable one
  // is kept only if its own session_id matches, and returning true continues the scan.
  auto scanned = messages_.scan_prefix(prefix, [&](std::string_view, std::string_view value) {
    auto message = read_message(value);
    if (message && message->session_id == session_id) found.push_back(std::move(*message));
    return true;
  });
  if (!scanned) return fail(std::move(scanned).error());
  // The stable sort keeps scan order (key order, so by message id) among equal timestamps.
  std::stable_sort(found.begin(), found.end(), [](const ChatMessage& a, const ChatMessage& b) {
    return a.timestamp < b.timestamp;
  });
  return found;
}

Result<SessionBuffer> ChatHistory::restore_entry(ChatSession record) const {
  // Every message of this process goes through the session's entry, and there is none yet:
  // whatever the scan finds is the session's whole stored past.
  auto messages = stored_messages(record.id);
  if (!messages) return fail(std::move(messages).error());
  // The count is recomputed from what the scan found, overriding the stored record's count.
  record.message_count = messages->size();
  SessionBuffer buffer{std::move(record), {}};
  buffer.messages.reserve(messages->size());
  for (const auto& m : *messages) buffer.messages.push_back(answer_form(m));
  return buffer;
}

Result<void> ChatHistory::make_chat_record(Entry& entry) {
  std::lock_guard lock(entry.mutex);
  // Works on a copy so that a failed write leaves the cached record untouched.
  ChatSession record = entry.buffer.session;
  record.title = "Chat";
  record.updated_at = now_utc();
  if (auto written = write_record(record); !written) return written;
  entry.buffer.session = std::move(record);
  entry.has_record = true;
  return {};
}

asio::awaitable<Result<std::string>> ChatHistory::ensure_session(
    std::optional<std::string> session_id) {
  if (!session_id) co_return co_await create_session();
  const std::string& id = *session_id;
  // A cached session's record is stored before the cache shows it.
  Entry* entry = find(id);
  if (entry != nullptr && recorded(*entry)) co_return id;
  if (entry == nullptr) {
    auto stored = sessions_.get(id);
    if (!stored) co_return fail(std::move(stored).error());
    // A stored record that parses is enough: the id is returned without caching the session. A
    // record that does not parse fails the call.
    if (*stored) {
      auto record = read_session(**stored);
      if (!record) co_return fail(std::move(record).error());
      co_return id;
    }
    // Rebuilt from the store and recorded there before it is cached. Should another task cache
    // the session meanwhile, its entry is kept and gets the record below unless it has one.
    auto restored = restore_entry(new_record(id, "Chat"));
    if (!restored) co_return fail(std::move(restored).error());
    if (auto written = write_record(restored->session); !written) {
      co_return fail(std::move(written).error());
    }
    auto [cached, inserted] = insert(id, std::move(*restored), true);
    // When insert loses a race, the winner's entry decides: if it is recorded there is nothing to
    // do, otherwise make_chat_record writes a record from that entry.
    if (inserted || recorded(*cached)) co_return id;
    entry = cached;
  }
  // Known only from messages added since the start: it gets its record, keeping them.
  if (auto made = make_chat_record(*entry); !made) co_return fail(std::move(made).error());
  co_return id;
}

bool ChatHistory::recorded(Entry& entry) {
  std::lock_guard lock(entry.mutex);
  return entry.has_record;
}

Result<void> ChatHistory::append(Entry& entry, std::string answer, std::string_view key,
                                 std::string_view json) {
  std::lock_guard lock(entry.mutex);
  ChatSession& session = entry.buffer.session;
  // The old count and time are saved so that both failure paths below restore the cached record
  // exactly.
  const auto count = session.message_count;
  const auto updated_at = session.updated_at;
  session.message_count += 1;
  session.updated_at = now_utc();
  // A session first seen through a message gets its record with its second one.
  const bool with_record = entry.has_record || !entry.buffer.messages.empty();
  std::string record;
  if (with_record) {
    auto written = write_session(session);
    if (!written) {
      session.message_count = count;
      session.updated_at = updated_at;
      return fail(std::move(written).error());
    }
    record = std::move(*written);
  }
  // Both puts are built, but the span covers only the first when no record is written, so a single
  // store.write commits the message and its record together.
  const kv::Put puts[] = {{messages_, key, json}, {sessions_, session.id, record}};
  if (auto written = store_.write(std::span(puts, with_record ? 2 : 1)); !written) {
    session.message_count = count;
    session.updated_at = updated_at;
    return written;
  }
  // The cache changes only after the write succeeds, so a history reader never sees an unstored
  // message.
  entry.buffer.messages.push_back(std::move(answer));
  entry.has_record = with_record;
  return {};
}

asio::awaitable<Result<ChatMessage>> ChatHistory::add_message(
    std::string session_id, MessageRole role, std::string content,
    std::optional<std::string> tool_name,
    std::optional<std::map<std::string, std::string>> metadata) {
  ChatMessage message;
  message.id = new_uuid_v4();
  message.session_id = std::move(session_id);
  message.role = role;
  message.content = std::move(content);
  message.timestamp = now_utc();
  message.tool_name = std::move(tool_name);
  if (metadata) message.metadata = std::move(*metadata);

  // Serializing and building the key happen before any cache work, so a serialization failure
  // changes nothing.
  auto json = write_message(message);
  if (!json) co_return fail(std::move(json).error());
  const std::string key = message_key(message.session_id, message.id);

  Entry* entry = find(message.session_id);
  if (entry == nullptr) {
    // Rebuilt from the store (its record, or a new "Restored" one, and its stored messages)
    // with no lock held, then inserted unless another task cached the session meanwhile.
    auto stored = sessions_.get(message.session_id);
    if (!stored) co_return fail(std::move(stored).error());
    ChatSession record;
    if (*stored) {
      auto read = read_session(**stored);
      if (!read) co_return fail(std::move(read).error());
      record = std::move(*read);
    } else {
      record = new_record(message.session_id, "Restored");
    }
    auto restored = restore_entry(std::move(record));
    if (!restored) co_return fail(std::move(restored).error());
    // has_record mirrors whether the store already held a record. If another task cached the
    // session meanwhile, its entry is used and this restored buffer is discarded.
    entry = insert(message.session_id, std::move(*restored), stored->has_value()).first;
  }

  if (auto appended = append(*entry, answer_form(message), key, *json); !appended) {
    co_return fail(std::move(appended).error());
  }
  TLOG_DEBUG(kTarget, "Added message to session {}: {}", message.session_id,
             display_form(message.role));
  co_return message;
}

std::vector<std::string> ChatHistory::cached_tail(Entry& entry, std::uint64_t limit) {
  std::lock_guard lock(entry.mutex);
  // Copies under the entry lock so that read_all parses after the lock is released.
  return last(entry.buffer.messages, limit);
}

ChatHistory::HistoryText ChatHistory::cached_tail_json(Entry& entry, std::uint64_t limit) {
  std::lock_guard lock(entry.mutex);
  // The strings are joined while the lock is still held, because the span from tail points into
  // the cached vector.
  return joined(tail(entry.buffer.messages, limit));
}

asio::awaitable<Result<ChatHistory::HistoryText>> ChatHistory::get_history_json(
    std::string session_id, std::optional<std::uint64_t> limit) {
  const std::uint64_t n = limit.value_or(kDefaultHistoryLimit);
  // A cached session is answered from memory; an uncached one is scanned from the store on every
  // call and is not cached by it.
  if (Entry* entry = find(session_id)) co_return cached_tail_json(*entry, n);
  auto stored = stored_messages(session_id);
  if (!stored) co_return fail(std::move(stored).error());
  co_return as_text(tail(*stored, n));
}

asio::awaitable<Result<std::vector<ChatMessage>>> ChatHistory::get_history(
    std::string session_id, std::optional<std::uint64_t> limit) {
  const std::uint64_t n = limit.value_or(kDefaultHistoryLimit);
  if (Entry* entry = find(session_id)) co_return read_all(cached_tail(*entry, n));
  auto stored = stored_messages(session_id);
  if (!stored) co_return fail(std::move(stored).error());
  // When every stored message fits, the vector is moved out instead of copied.
  if (stored->size() <= n) co_return std::move(*stored);
  co_return last(*stored, n);
}

}  // namespace tessaly::chat_history
