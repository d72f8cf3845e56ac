#include "chat_history/records.h"

#include <fmt/format.h>

#include <array>
#include <exception>
#include <utility>

#include "common/json_text.h"

namespace tessaly::chat_history {
namespace {

constexpr std::array<std::string_view, 5> kDisplayForms = {"User", "Assistant", "System",
                                                           "ToolCall", "ToolResult"};

// Invalid UTF-8 in a text becomes U+FFFD instead of an exception.
Result<std::string> dump(const nlohmann::ordered_json& value) {
  try {
    return json::compact(value);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

template <typename Json>
Json message_json(const ChatMessage& m) {
  Json metadata = Json::object();
  for (const auto& [k, v] : m.metadata) metadata[k] = v;
  Json j = Json::object();
  j["id"] = m.id;
  j["session_id"] = m.session_id;
  j["role"] = json_form(m.role);
  j["content"] = m.content;
  j["timestamp"] = format_rfc3339(m.timestamp);
  j["tool_name"] = m.tool_name ? Json(*m.tool_name) : Json(nullptr);
  j["metadata"] = std::move(metadata);
  return j;
}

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

Result<std::string> write_session(const ChatSession& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = s.id;
  j["title"] = s.title;
  j["created_at"] = format_rfc3339(s.created_at);
  j["updated_at"] = format_rfc3339(s.updated_at);
  j["message_count"] = s.message_count;
  return dump(j);
}

Result<std::string> write_message(const ChatMessage& m) {
  return dump(message_json<nlohmann::ordered_json>(m));
}

std::string message_key(std::string_view session_id, std::string_view message_id) {
  return fmt::format("{}:{}", session_id, message_id);
}

void append_message_json(std::string& out, const ChatMessage& m) {
  // Written straight into the text: an answer carries up to 50 messages, and a tree of them
  // cost more than everything else the chat route does.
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
