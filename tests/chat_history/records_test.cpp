#include "chat_history/records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "common/utf8.h"

namespace tessaly::chat_history {
namespace {

using namespace std::chrono;

Timestamp at(std::int64_t unix_seconds, std::int64_t nanos) {
  return Timestamp(seconds(unix_seconds)) + nanoseconds(nanos);
}

ChatMessage sample_message() {
  ChatMessage m;
  m.id = "m-1";
  m.session_id = "s-1";
  m.role = MessageRole::Assistant;
  m.content = "h\u00e9llo \"q\"\n";
  m.timestamp = at(1767605400, 123456789);  // 2026-01-05T09:30:00.123456789Z
  m.metadata = {{"b", "2"}, {"a", "1"}};
  return m;
}

TEST(ChatRecords, RoleFormsRoundTripAndOnlyExactJsonFormsAreAccepted) {
  struct Case {
    MessageRole role;
    std::string json;
    std::string display;
  };
  const std::vector<Case> cases = {
      {MessageRole::User, "user", "User"},
      {MessageRole::Assistant, "assistant", "Assistant"},
      {MessageRole::System, "system", "System"},
      {MessageRole::ToolCall, "tool_call", "ToolCall"},
      {MessageRole::ToolResult, "tool_result", "ToolResult"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_form(c.role), c.json);
    EXPECT_EQ(display_form(c.role), c.display);
    auto back = role_from_json_form(c.json);
    ASSERT_TRUE(back) << c.json;
    EXPECT_EQ(*back, c.role);
    auto display = role_from_json_form(c.display);
    ASSERT_FALSE(display) << c.display;
    EXPECT_EQ(display.error().message(),
              "unknown variant `" + c.display +
                  "`, expected one of `user`, `assistant`, `system`, `tool_call`, `tool_result`");
  }
  EXPECT_FALSE(role_from_json_form("USER"));
  EXPECT_FALSE(role_from_json_form(""));
}

TEST(ChatRecords, SessionIsWrittenCompactInDeclaredOrderWithTheTimeFractionRule) {
  struct Case {
    std::int64_t nanos;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "2026-01-05T09:30:00Z"},
      {5'000'000, "2026-01-05T09:30:00.005Z"},
      {1'500'000, "2026-01-05T09:30:00.001500Z"},
      {123'456'789, "2026-01-05T09:30:00.123456789Z"},
  };
  for (const auto& c : cases) {
    ChatSession s{"abc", "New Chat", at(1767605400, c.nanos), at(1767605400, 0),
                  18'446'744'073'709'551'615U};
    auto json = write_session(s);
    ASSERT_TRUE(json);
    EXPECT_EQ(*json,
              R"({"id":"abc","title":"New Chat","created_at":")" + c.text +
                  R"(","updated_at":"2026-01-05T09:30:00Z","message_count":18446744073709551615})");
  }
}

TEST(ChatRecords, MessageIsWrittenCompactWithNullToolNameAndRawNonAscii) {
  auto m = sample_message();
  auto json = write_message(m);
  ASSERT_TRUE(json);
  EXPECT_EQ(
      *json,
      "{\"id\":\"m-1\",\"session_id\":\"s-1\",\"role\":\"assistant\",\"content\":\"h\u00e9llo "
      "\\\"q\\\"\\n\",\"timestamp\":\"2026-01-05T09:30:00.123456789Z\",\"tool_name\":null,"
      "\"metadata\":{\"a\":\"1\",\"b\":\"2\"}}");
  m.tool_name = "search";
  m.metadata.clear();
  EXPECT_NE(write_message(m)->find(R"("tool_name":"search","metadata":{}})"), std::string::npos);
}

TEST(ChatRecords, InvalidUtf8IsReplacedNotThrown) {
  auto m = sample_message();
  m.content =
      "a\xff"
      "b";
  auto json = write_message(m);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("\"content\":\"a\xef\xbf\xbd"
                       "b\""),
            std::string::npos);
}

TEST(ChatRecords, AnswerSortsMembersAndMetadataAndKeepsListOrder) {
  auto first = sample_message();
  auto second = sample_message();
  second.id = "m-0";
  second.tool_name = "t";
  std::string answer = "x";
  append_messages_json(answer, std::vector{first, second});
  EXPECT_EQ(
      answer,
      "x[{\"content\":\"h\u00e9llo \\\"q\\\"\\n\",\"id\":\"m-1\",\"metadata\":{\"a\":\"1\",\"b\":"
      "\"2\"},\"role\":\"assistant\",\"session_id\":\"s-1\",\"timestamp\":\"2026-01-05T09:30:"
      "00.123456789Z\",\"tool_name\":null},{\"content\":\"h\u00e9llo \\\"q\\\"\\n\",\"id\":\"m-"
      "0\",\"metadata\":{\"a\":\"1\",\"b\":\"2\"},\"role\":\"assistant\",\"session_id\":\"s-1\","
      "\"timestamp\":\"2026-01-05T09:30:00.123456789Z\",\"tool_name\":\"t\"}]");
  std::string none;
  append_messages_json(none, {});
  EXPECT_EQ(none, "[]");
}

// Answers and records are written by hand; they must be what a JSON library writes for the
// same message, odd bytes included.
TEST(ChatRecords, AnswerAndRecordTextsAreWhatTheJsonLibraryWrites) {
  const std::string odd[] = {"",
                             "plain",
                             std::string("nul\0and\x01\x1f\x7f", 10),
                             "\b\t\n\f\r\"\\/",
                             "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                             "bad \xff byte",
                             "cut \xe2\x82",
                             "\xc0\xaf over-long"};
  for (const auto& text : odd) {
    ChatMessage m = sample_message();
    m.content = text;
    m.metadata = {{text, text}, {"k", "v"}};
    m.tool_name = text;
    nlohmann::json metadata = nlohmann::json::object();
    for (const auto& [k, v] : m.metadata) metadata[k] = v;
    const nlohmann::json expected =
        nlohmann::json::array({{{"content", m.content},
                                {"id", m.id},
                                {"metadata", metadata},
                                {"role", "assistant"},
                                {"session_id", m.session_id},
                                {"timestamp", format_rfc3339(m.timestamp)},
                                {"tool_name", *m.tool_name}}});
    std::string answer;
    append_messages_json(answer, std::vector{m});
    EXPECT_EQ(answer, json::compact(expected)) << utf8::debug_quoted(text);

    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["id"] = m.id;
    record["session_id"] = m.session_id;
    record["role"] = "assistant";
    record["content"] = m.content;
    record["timestamp"] = format_rfc3339(m.timestamp);
    record["tool_name"] = *m.tool_name;
    record["metadata"] = nlohmann::ordered_json(metadata);
    EXPECT_EQ(*write_message(m), json::compact(record)) << utf8::debug_quoted(text);

    const ChatSession s{text, text, at(1767605400, 5'000'000), at(1767605401, 0), 3};
    nlohmann::ordered_json session = nlohmann::ordered_json::object();
    session["id"] = s.id;
    session["title"] = s.title;
    session["created_at"] = format_rfc3339(s.created_at);
    session["updated_at"] = format_rfc3339(s.updated_at);
    session["message_count"] = s.message_count;
    EXPECT_EQ(*write_session(s), json::compact(session)) << utf8::debug_quoted(text);
  }
}

TEST(ChatRecords, WrittenRecordsReadBackEqual) {
  auto m = sample_message();
  EXPECT_EQ(*read_message(*write_message(m)), m);
  m.tool_name = "t";
  m.metadata.clear();
  EXPECT_EQ(*read_message(*write_message(m)), m);
  ChatSession s{"abc", "Chat", at(1767605400, 5'000'000), at(1767605401, 0), 7};
  EXPECT_EQ(*read_session(*write_session(s)), s);
}

TEST(ChatRecords, StoredSessionsAreReadStrictly) {
  struct Case {
    std::string value;
    std::string error;  // empty: readable as {abc, Chat, 08:30Z, 08:30Z, 3}
  };
  const std::string t = R"("2026-01-05T08:30:00Z")";
  const std::vector<Case> cases = {
      {R"({"id":"abc","title":"Chat","created_at":"2026-01-05T10:30:00+02:00","updated_at":)" + t +
           R"(,"message_count":3,"extra":{"a":[1]}})",
       ""},
      {R"(["abc","Chat",)" + t + "," + t + ",3]", ""},
      {R"({"id":"abc","title":"Chat","created_at":)" + t + R"(,"updated_at":)" + t + "}",
       "missing field `message_count` at line 1 column 99"},
      {R"({"id":"abc","title":"Chat","created_at":)" + t + R"(,"updated_at":)" + t +
           R"(,"message_count":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 117"},
      {R"(["abc","Chat",)" + t + "," + t + "]",
       "invalid length 4, expected struct ChatSession with 5 elements at line 1 column 60"},
      {R"(["abc","Chat",)" + t + "," + t + ",3,4]", "trailing characters at line 1 column 63"},
      {R"("abc")", "invalid type: string \"abc\", expected struct ChatSession at line 1 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto s = read_session(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(*s, (ChatSession{"abc", "Chat", at(1767601800, 0), at(1767601800, 0), 3}));
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

TEST(ChatRecords, StoredMessagesAreReadStrictly) {
  struct Case {
    std::string value;
    std::string error;  // empty: readable
    std::optional<std::string> tool_name = std::nullopt;
  };
  const std::string head = R"({"id":"m","session_id":"s","role":)";
  const std::string tail = R"(,"content":"","timestamp":"2026-01-05T08:30:00Z")";
  const std::vector<Case> cases = {
      {head + R"("user")" + tail + R"(,"metadata":{}})", ""},
      {head + R"("user")" + tail + R"(,"tool_name":null,"metadata":{}})", ""},
      {head + R"("user")" + tail + R"(,"tool_name":"x","metadata":{}})", "", "x"},
      {R"(["m","s","user","","2026-01-05T08:30:00Z",null,{}])", ""},
      {head + R"("User")" + tail + R"(,"metadata":{}})",
       "unknown variant `User`, expected one of `user`, `assistant`, `system`, `tool_call`, "
       "`tool_result` at line 1 column 40"},
      {head + R"("user")" + tail + "}", "missing field `metadata` at line 1 column 89"},
      {head + R"("user")" + tail + R"(,"metadata":{"k":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 106"},
      {head + R"("user")" + tail + R"(,"metadata":{},"role":"user"})",
       "duplicate field `role` at line 1 column 109"},
      {R"(["m","s","user","","2026-01-05T08:30:00Z",null])",
       "invalid length 6, expected struct ChatMessage with 7 elements at line 1 column 47"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto m = read_message(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->role, MessageRole::User);
      EXPECT_EQ(m->tool_name, c.tool_name);
      EXPECT_EQ(m->timestamp, at(1767601800, 0));
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), c.error);
    }
  }
}

TEST(ChatRecords, MessageKeyJoinsWithAColonAndEscapesNothing) {
  EXPECT_EQ(message_key("abc", "m"), "abc:m");
  EXPECT_EQ(message_key("a:b", "m"), "a:b:m");
  EXPECT_EQ(message_key("", "m"), ":m");
}

}  // namespace
}  // namespace tessaly::chat_history
