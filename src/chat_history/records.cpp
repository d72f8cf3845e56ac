#include "chat_history/records.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "common/json_text.h"

namespace tessaly::chat_history {
namespace {

constexpr std::array<std::string_view, 5> kDisplayForms = {"User", "Assistant", "System",
                                                           "ToolCall", "ToolResult"};

}  // namespace

std::string_view json_form(MessageRole role) { return json::enum_name(role); }
std::string_view display_form(MessageRole role) {
  return kDisplayForms[static_cast<std::size_t>(role)];
}

Result<MessageRole> role_from_json_form(std::string_view text) {
  if (auto role = json::enum_value<MessageRole>(text)) return *role;
  return fail(fmt::format(
      "unknown variant `{}`, expected one of `user`, `assistant`, `system`, `tool_call`, "
      "`tool_result`",
      text));
}

Result<ChatSession> read_session(std::string_view bytes) { return json::read<ChatSession>(bytes); }
Result<ChatMessage> read_message(std::string_view bytes) { return json::read<ChatMessage>(bytes); }

// Records are written by hand like the answers (a tree of them cost more than the store write),
// byte for byte what the JSON library writes: members in declared order, invalid UTF-8 replaced.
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
  out += std::to_string(s.message_count);
  out += '}';
  return out;
}

Result<std::string> write_message(const ChatMessage& m) {
  std::string out = "{\"id\":";
  json::append_quoted(out, m.id);
  out += ",\"session_id\":";
  json::append_quoted(out, m.session_id);
  out += ",\"role\":";
  json::append_quoted(out, json_form(m.role));
  out += ",\"content\":";
  json::append_quoted(out, m.content);
  out += ",\"timestamp\":";
  json::append_quoted(out, format_rfc3339(m.timestamp));
  out += ",\"tool_name\":";
  if (m.tool_name) {
    json::append_quoted(out, *m.tool_name);
  } else {
    out += "null";
  }
  out += ",\"metadata\":";
  json::append_text_object(out, m.metadata);
  out += '}';
  return out;
}

std::string message_key(std::string_view session_id, std::string_view message_id) {
  return fmt::format("{}:{}", session_id, message_id);
}

void append_message_json(std::string& out, const ChatMessage& m) {
  // An answer carries up to 50 messages; a tree of them cost more than the rest of the route.
  out += "{\"content\":";
  json::append_quoted(out, m.content);
  out += ",\"id\":";
  json::append_quoted(out, m.id);
  out += ",\"metadata\":";
  json::append_text_object(out, m.metadata);
  out += ",\"role\":";
  json::append_quoted(out, json_form(m.role));
  out += ",\"session_id\":";
  json::append_quoted(out, m.session_id);
  out += ",\"timestamp\":";
  json::append_quoted(out, format_rfc3339(m.timestamp));
  out += ",\"tool_name\":";
  if (m.tool_name) {
    json::append_quoted(out, *m.tool_name);
  } else {
    out += "null";
  }
  out += '}';
}

void append_messages_json(std::string& out, std::span<const ChatMessage> messages) {
  out += '[';
  for (const auto& m : messages) {
    if (&m != &messages.front()) out += ',';
    append_message_json(out, m);
  }
  out += ']';
}

}  // namespace tessaly::chat_history
