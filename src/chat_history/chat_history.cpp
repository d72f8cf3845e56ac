#include "chat_history/chat_history.h"

#include <algorithm>
#include <utility>

#include "common/log.h"
#include "common/uuid.h"

namespace tessaly::chat_history {
namespace {

constexpr const char* kTarget = "tessaly::chat_history";

ChatSession new_record(std::string id, std::string title) {
  ChatSession s;
  s.id = std::move(id);
  s.title = std::move(title);
  s.created_at = now_utc();
  s.updated_at = now_utc();
  return s;
}

}  // namespace

// Marks a message as stored but not yet in the cache for the duration of `add_message`.
class ChatHistory::InFlight {
 public:
  InFlight(ChatHistory& history, std::string id) : history_(history), id_(std::move(id)) {
    std::lock_guard lock(history_.in_flight_mutex_);
    history_.in_flight_.insert(id_);
  }
  ~InFlight() {
    std::lock_guard lock(history_.in_flight_mutex_);
    history_.in_flight_.erase(id_);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  ChatHistory& history_;
  std::string id_;  // a copy: the message itself is moved out on return
};

ChatHistory::ChatHistory(kv::Store store, kv::Tree sessions, kv::Tree messages)
    : store_(std::move(store)), sessions_(std::move(sessions)), messages_(std::move(messages)) {}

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

Result<void> ChatHistory::write_record(const ChatSession& session) {
  auto json = write_session(session);
  if (!json) return fail(std::move(json).error());
  return sessions_.put(session.id, *json);
}

asio::awaitable<Result<std::string>> ChatHistory::create_session(std::optional<std::string> title) {
  auto record = new_record(new_uuid_v4(), title.value_or("New Chat"));
  if (auto written = write_record(record); !written) co_return fail(std::move(written).error());
  auto lock = co_await cache_lock_.write();
  std::string id = record.id;
  auto& entry = cache_[id];
  entry = SessionBuffer{std::move(record), {}};
  TLOG_INFO(kTarget, "Created chat session: {} ({})", entry.session.id, entry.session.title);
  co_return id;
}

Result<std::vector<ChatMessage>> ChatHistory::stored_messages(std::string_view session_id) const {
  std::vector<ChatMessage> found;
  // The ":" keeps sessions whose ids extend this one out of the scan; `session_id` decides.
  const std::string prefix = message_key(session_id, "");
  auto scanned = messages_.scan_prefix(prefix, [&](std::string_view, std::string_view value) {
    auto message = read_message(value);
    if (message && message->session_id == session_id) found.push_back(std::move(*message));
    return true;
  });
  if (!scanned) return fail(std::move(scanned).error());
  std::stable_sort(found.begin(), found.end(), [](const ChatMessage& a, const ChatMessage& b) {
    return a.timestamp < b.timestamp;
  });
  return found;
}

Result<SessionBuffer> ChatHistory::load_entry(ChatSession record) {
  auto messages = stored_messages(record.id);
  if (!messages) return fail(std::move(messages).error());
  {
    // Looked at after the scan: a message the scan saw whose writer has not appended it yet is
    // still marked (writers append under the lock the caller holds), so it is left to them.
    std::lock_guard lock(in_flight_mutex_);
    std::erase_if(*messages, [this](const ChatMessage& m) { return in_flight_.contains(m.id); });
  }
  record.message_count = messages->size();
  return SessionBuffer{std::move(record), std::move(*messages)};
}

asio::awaitable<Result<std::string>> ChatHistory::ensure_session(
    std::optional<std::string> session_id) {
  if (!session_id) co_return co_await create_session();
  const std::string& id = *session_id;
  auto stored = sessions_.get(id);
  if (!stored) co_return fail(std::move(stored).error());
  if (*stored) {
    auto record = read_session(**stored);
    if (!record) co_return fail(std::move(record).error());
    co_return id;
  }

  auto lock = co_await cache_lock_.write();
  auto cached = cache_.find(id);
  if (cached != cache_.end()) {
    // Known only from messages added since the start: it gets its record, keeping them.
    ChatSession record = cached->second.session;
    record.title = "Chat";
    record.updated_at = now_utc();
    if (auto written = write_record(record); !written) co_return fail(std::move(written).error());
    cached->second.session = std::move(record);
    co_return id;
  }
  auto entry = load_entry(new_record(id, "Chat"));
  if (!entry) co_return fail(std::move(entry).error());
  if (auto written = write_record(entry->session); !written) {
    co_return fail(std::move(written).error());
  }
  cache_.emplace(id, std::move(*entry));
  co_return id;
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

  auto json = write_message(message);
  if (!json) co_return fail(std::move(json).error());
  InFlight in_flight(*this, message.id);
  if (auto put = messages_.put(message_key(message.session_id, message.id), *json); !put) {
    co_return fail(std::move(put).error());
  }

  auto lock = co_await cache_lock_.write();
  auto cached = cache_.find(message.session_id);
  // A session with a stored record keeps it up to date. One without gets its record once it
  // holds two messages, as a session first seen through a message always has.
  bool write = true;
  if (cached == cache_.end()) {
    auto stored = sessions_.get(message.session_id);
    if (!stored) co_return fail(std::move(stored).error());
    ChatSession record;
    if (*stored) {
      auto read = read_session(**stored);
      if (!read) co_return fail(std::move(read).error());
      record = std::move(*read);
    } else {
      record = new_record(message.session_id, "Restored");
      write = false;
    }
    auto entry = load_entry(std::move(record));
    if (!entry) co_return fail(std::move(entry).error());
    cached = cache_.emplace(message.session_id, std::move(*entry)).first;
    if (!cached->second.messages.empty()) write = true;
  }
  auto& entry = cached->second;
  entry.messages.push_back(message);
  entry.session.message_count += 1;
  entry.session.updated_at = now_utc();
  if (write) {
    if (auto written = write_record(entry.session); !written) {
      co_return fail(std::move(written).error());
    }
  }
  TLOG_DEBUG(kTarget, "Added message to session {}: {}", message.session_id,
             display_form(message.role));
  co_return message;
}

asio::awaitable<Result<std::vector<ChatMessage>>> ChatHistory::get_history(
    std::string session_id, std::optional<std::uint64_t> limit) {
  const std::uint64_t n = limit.value_or(kDefaultHistoryLimit);
  auto tail = [n](const std::vector<ChatMessage>& all) {
    const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(n, all.size()));
    return std::vector<ChatMessage>(all.end() - static_cast<std::ptrdiff_t>(keep), all.end());
  };
  {
    auto lock = co_await cache_lock_.read();
    if (auto cached = cache_.find(session_id); cached != cache_.end()) {
      co_return tail(cached->second.messages);
    }
  }
  auto stored = stored_messages(session_id);
  if (!stored) co_return fail(std::move(stored).error());
  if (stored->size() <= n) co_return std::move(*stored);
  co_return tail(*stored);
}

}  // namespace tessaly::chat_history
