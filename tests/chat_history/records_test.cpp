#include "chat_history/records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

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
                  18'446'744'073'709'551'615u};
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
  auto answer = messages_to_json({first, second});
  ASSERT_TRUE(answer.is_array());
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(
      answer.dump(),
      "[{\"content\":\"h\u00e9llo \\\"q\\\"\\n\",\"id\":\"m-1\",\"metadata\":{\"a\":\"1\",\"b\":"
      "\"2\"},\"role\":\"assistant\",\"session_id\":\"s-1\",\"timestamp\":\"2026-01-05T09:30:"
      "00.123456789Z\",\"tool_name\":null},{\"content\":\"h\u00e9llo \\\"q\\\"\\n\",\"id\":\"m-"
      "0\",\"metadata\":{\"a\":\"1\",\"b\":\"2\"},\"role\":\"assistant\",\"session_id\":\"s-1\","
      "\"timestamp\":\"2026-01-05T09:30:00.123456789Z\",\"tool_name\":\"t\"}]");
  EXPECT_EQ(messages_to_json({}).dump(), "[]");
}

TEST(ChatRecords, MessageKeyJoinsWithAColonAndEscapesNothing) {
  EXPECT_EQ(message_key("abc", "m"), "abc:m");
  EXPECT_EQ(message_key("a:b", "m"), "a:b:m");
  EXPECT_EQ(message_key("", "m"), ":m");
}

}  // namespace
}  // namespace tessaly::chat_history
