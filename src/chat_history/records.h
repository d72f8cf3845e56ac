// Records of the conversation store: sessions, messages and their roles, with the compact JSON
// form in which they are stored and the sorted form in which the HTTP API answers with them.
// All records are plain values.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_reader.h"
#include "common/time_text.h"

namespace tessaly::chat_history {

enum class MessageRole { User, Assistant, System, ToolCall, ToolResult };

constexpr auto json_enum(json::Of<MessageRole>) {
  return json::enumeration<MessageRole>("MessageRole", {{"user", MessageRole::User},
                                                        {"assistant", MessageRole::Assistant},
                                                        {"system", MessageRole::System},
                                                        {"tool_call", MessageRole::ToolCall},
                                                        {"tool_result", MessageRole::ToolResult}});
}

// "user", "assistant", "system", "tool_call", "tool_result": stored and answered.
std::string_view json_form(MessageRole role);
// "User", "Assistant", ...: log lines only.
std::string_view display_form(MessageRole role);
// Exactly one of the five JSON forms; anything else is an "unknown variant" error.
Result<MessageRole> role_from_json_form(std::string_view text);

struct ChatSession {
  std::string id;
  std::string title;
  Timestamp created_at;
  Timestamp updated_at;
  std::uint64_t message_count = 0;

  friend bool operator==(const ChatSession&, const ChatSession&) = default;
};

struct ChatMessage {
  std::string id;
  std::string session_id;
  MessageRole role = MessageRole::User;
  std::string content;
  Timestamp timestamp;
  std::optional<std::string> tool_name;
  std::map<std::string, std::string> metadata;

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

constexpr auto json_record(json::Of<ChatSession>) {
  return json::record("ChatSession", json::field("id", &ChatSession::id),
                      json::field("title", &ChatSession::title),
                      json::field("created_at", &ChatSession::created_at),
                      json::field("updated_at", &ChatSession::updated_at),
                      json::field("message_count", &ChatSession::message_count));
}

constexpr auto json_record(json::Of<ChatMessage>) {
  return json::record("ChatMessage", json::field("id", &ChatMessage::id),
                      json::field("session_id", &ChatMessage::session_id),
                      json::field("role", &ChatMessage::role),
                      json::field("content", &ChatMessage::content),
                      json::field("timestamp", &ChatMessage::timestamp),
                      json::field("tool_name", &ChatMessage::tool_name),
                      json::field("metadata", &ChatMessage::metadata));
}

// A cached session: its record and the messages appended to it, in append order, each kept in
// its answer form (`append_message_json`), which `read_message` reads back.
struct SessionBuffer {
  ChatSession session;
  std::vector<std::string> messages;
};

// Compact JSON, members in declared order, times as RFC 3339 UTC text.
Result<std::string> write_session(const ChatSession& session);
Result<std::string> write_message(const ChatMessage& message);

// One JSON value (object or positional array) and nothing after it but whitespace.
Result<ChatSession> read_session(std::string_view bytes);
Result<ChatMessage> read_message(std::string_view bytes);

// The key of a message in "chat_messages": "{session id}:{message id}", nothing escaped.
std::string message_key(std::string_view session_id, std::string_view message_id);

// Appends the answer form of a message: a compact JSON object whose members (and metadata) are
// sorted by name, strings as `json::compact` writes them.
void append_message_json(std::string& out, const ChatMessage& message);
// Appends a JSON array of messages in their answer form.
void append_messages_json(std::string& out, std::span<const ChatMessage> messages);

}  // namespace tessaly::chat_history
