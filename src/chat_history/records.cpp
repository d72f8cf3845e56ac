/*
 * Turns chat records into compact JSON text by hand and reads them back through the generic JSON
 * reader. A single writer, append_message, walks a list of members and emits each one.
 * kRecordOrder gives the stored form in declared order, and kAnswerOrder gives the answer form
 * with members sorted by name. Sessions are written in one fixed order, message keys join the two
 * ids with a colon, and role names come from the header's enumeration table.
 */
#include "chat_history/records.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "common/json_text.h"

namespace tessaly::chat_history {
namespace {

// Indexed by the enum's numeric value, so the order must follow MessageRole's declaration, from
// User at 0 to ToolResult at 4.
constexpr std::array<std::string_view, 5> kDisplayForms = {"User", "Assistant", "System",
                                                           "ToolCall", "ToolResult"};

// A message is written in two member orders: the stored record's (as declared) and the answer's
// (by name).
enum class Member : std::uint8_t {
  kId,
  kSessionId,
  kRole,
  kContent,
  kTimestamp,
  kToolName,
  kMetadata
};
constexpr Member kRecordOrder[] = {Member::kId,      Member::kSessionId, Member::kRole,
                                   Member::kContent, Member::kTimestamp, Member::kToolName,
                                   Member::kMetadata};
// Alphabetical by member name: content, id, metadata, role, session_id, timestamp, tool_name.
constexpr Member kAnswerOrder[] = {Member::kContent, Member::kId,        Member::kMetadata,
                                   Member::kRole,    Member::kSessionId, Member::kTimestamp,
                                   Member::kToolName};

// Written by hand, byte for byte what the JSON library writes (invalid UTF-8 replaced): an answer
// carries up to 50 messages, and a tree of them cost more than the rest of the chat route.
void append_message(std::string& out, const ChatMessage& m, std::span<const Member> order) {
  // The first member is preceded by the opening brace and each later one by a comma, so no
  // trailing comma is emitted.
  char separator = '{';
  for (const Member member : order) {
    out += separator;
    separator = ',';
    switch (member) {
      case Member::kId:
        out += "\"id\":";
        json::append_quoted(out, m.id);
        break;
      case Member::kSessionId:
        out += "\"session_id\":";
        json::append_quoted(out, m.session_id);
        break;
      case Member::kRole:
        out += "\"role\":";
        json::append_quoted(out, json_form(m.role));
        break;
      case Member::kContent:
        out += "\"content\":";
        json::append_quoted(out, m.content);
        break;
      case Member::kTimestamp:
        out += "\"timestamp\":";
        json::append_quoted(out, format_rfc3339(m.timestamp));
        break;
      case Member::kToolName:
        out += "\"tool_name\":";
        if (m.tool_name) {
          json::append_quoted(out, *m.tool_name);
        } else {
          // An absent tool name is written as null rather than left out, so every message carries
          // all seven members.
          out += "null";
        }
        break;
      case Member::kMetadata:
        out += "\"metadata\":";
        json::append_text_object(out, m.metadata);
        break;
    }
  }
  out += '}';
}

}  // namespace

std::string_view json_form(MessageRole role) { return json::enum_name(role); }
std::string_view display_form(MessageRole role) {
  return kDisplayForms[static_cast<std::size_t>(role)];
}

Result<MessageRole> role_from_json_form(std::string_view text) {
  // Any text the enumeration does not match becomes an error that quotes it and lists the five
  // accepted forms.
  if (auto role = json::enum_value<MessageRole>(text)) return *role;
  return fail(fmt::format(
      "unknown variant `{}`, expected one of `user`, `assistant`, `system`, `tool_call`, "
      "`tool_result`",
      text));
}

Result<ChatSession> read_session(std::string_view bytes) { return json::read<ChatSession>(bytes); }
Result<ChatMessage> read_message(std::string_view bytes) { return json::read<ChatMessage>(bytes); }

// Written by hand like messages.
Result<std::string> write_session(const ChatSession& s) {
  std::string out = "{\"id\":";
  json::append_quoted(out, s.id);
  out += ",\"title\":";
  json::append_quoted(out, s.title);
  out += ",\"created_at\":";
  json::append_quoted(out, format_rfc3339(s.created_at));
  out += ",\"updated_at\":";
  json::append_quoted(out, format_rfc3339(s.updated_at));
  out += ",\"message_count\":";
  // The count is written as a bare JSON number.
  out += std::to_string(s.message_count);
  out += '}';
  return out;
}

Result<std::string> write_message(const ChatMessage& m) {
  std::string out;
  append_message(out, m, kRecordOrder);
  return out;
}

std::string message_key(std::string_view session_id, std::string_view message_id) {
  // For session "a" and message "b" the key is "a:b"; an empty message id gives the prefix "a:"
  // that stored_messages scans.
  return fmt::format("{}:{}", session_id, message_id);
}

void append_message_json(std::string& out, const ChatMessage& m) {
  append_message(out, m, kAnswerOrder);
}

void append_messages_json(std::string& out, std::span<const ChatMessage> messages) {
  out += '[';
  for (const auto& m : messages) {
    // Addresses, not values, decide the comma, so equal messages are still separated; an empty
    // span skips the loop and yields "[]".
    if (&m != &messages.front()) out += ',';
    append_message_json(out, m);
  }
  out += ']';
}

}  // namespace tessaly::chat_history
