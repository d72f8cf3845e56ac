/*
 * Tests the JSON codec in cloud_node/wire. Requests must come out of write_json as exact compact
 * strings, and replies are read by read_chat_completion, read_chunk and read_models. The reader
 * tests pin which bodies are accepted and the exact error texts, each of which carries a " at line
 * " position. Replies may come as objects or as arrays whose elements follow the field order.
 * Unknown object members are ignored, while missing, duplicate, mistyped or trailing input is
 * refused.
 */
#include "cloud_node/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace tessaly::cloud_node {
namespace {

using ::testing::HasSubstr;

// Members are written in the order model, messages, temperature, max_tokens, stream, and unset
// optionals are left out while a set false is kept. Non-ASCII bytes pass through unescaped, while
// quotes and newlines are escaped. 0.1 + 0.2 is written as the shortest text that reads back to
// the same double, NaN becomes null, and the largest u32 is written in full.
TEST(WriteRequest, CompactDeclaredOrderUnsetMembersLeftOut) {
  struct Case {
    ChatCompletionRequest request;
    const char* json;
  } cases[] = {
      {{"m", {{"user", "h\xc3\xa9llo \"q\"\n"}}, std::nullopt, std::nullopt, false},
       R"({"model":"m","messages":[{"role":"user","content":"h)"
       "\xc3\xa9"
       R"(llo \"q\"\n"}],"stream":false})"},
      {{"m", {}, std::nullopt, std::nullopt, std::nullopt}, R"({"model":"m","messages":[]})"},
      {{"m", {}, 0.7, 5, true},
       R"({"model":"m","messages":[],"temperature":0.7,"max_tokens":5,"stream":true})"},
      {{"m", {}, 0.1 + 0.2, std::nullopt, std::nullopt},
       R"({"model":"m","messages":[],"temperature":0.30000000000000004})"},
      {{"m", {}, std::nan(""), std::nullopt, std::nullopt},
       R"({"model":"m","messages":[],"temperature":null})"},
      {{"m", {}, std::nullopt, 4294967295U, std::nullopt},
       R"({"model":"m","messages":[],"max_tokens":4294967295})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_json(c.request), c.json);
}

// Left without its closing brace so each case can append members before closing it.
constexpr const char* kReply =
    R"({"id":"c1","object":"chat.completion","created":1700000000,"model":"m",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}])";

// A null usage counts as absent, and unknown members are skipped at any depth, as is trailing
// white space. The array case is positional: id, object, created, model, choices, usage, with a
// choice as [index, message, finish_reason] and a message as [role, content].
TEST(ReadChatCompletion, AcceptsWhatTheRulesAllow) {
  struct Case {
    std::string body;
    bool usage;
  } cases[] = {
      {std::string(kReply) + "}", false},
      {std::string(kReply) + R"(,"usage":null})", false},
      {std::string(kReply) +
           R"(,"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"x":[1]}})",
       true},
      {std::string(kReply) + R"(,"extra":{"deep":[1,{"a":null}]}} )", false},
      {R"(["c1","o",1,"m",[[0,["assistant","hi"],null]],[1,2,3]])", true},
  };
  for (const auto& c : cases) {
    auto r = read_chat_completion(c.body);
    ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().message();
    EXPECT_EQ(r->usage.has_value(), c.usage);
    ASSERT_EQ(r->choices.size(), 1U);
    EXPECT_EQ(r->choices[0].message.content, "hi");
  }
  // An empty choices list is accepted, and a null finish_reason reads as absent.
  auto empty = read_chat_completion(R"({"id":"","object":"","created":0,"model":"","choices":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->choices.empty());
  auto null_reason = read_chat_completion(
      R"({"id":"","object":"","created":0,"model":"","choices":[{"index":1,"message":{"role":"r","content":"c"},"finish_reason":null}]})");
  ASSERT_TRUE(null_reason.has_value());
  EXPECT_FALSE(null_reason->choices[0].finish_reason.has_value());
}

// A present usage needs its token members, so {} fails. Each of the five top-level members is
// required. created must be a non-negative integer, so 1.7e9 and -1 fail, and index fails at
// 4294967296, one past the u32 range. Positional arrays must have exactly the member count.
TEST(ReadChatCompletion, RefusesWhatTheRulesForbid) {
  const std::string head = R"({"id":"c","object":"o","created":1,"model":"m","choices":)";
  struct Case {
    std::string body;
    const char* error;
  } cases[] = {
      {std::string(kReply) + R"(,"usage":{}})", "missing field `prompt_tokens`"},
      {R"({"object":"o","created":1,"model":"m","choices":[]})", "missing field `id`"},
      {R"({"id":"c","created":1,"model":"m","choices":[]})", "missing field `object`"},
      {R"({"id":"c","object":"o","model":"m","choices":[]})", "missing field `created`"},
      {R"({"id":"c","object":"o","created":1,"choices":[]})", "missing field `model`"},
      {R"({"id":"c","object":"o","created":1,"model":"m"})", "missing field `choices`"},
      {R"({"id":"c","object":"o","created":1.7e9,"model":"m","choices":[]})", "expected u64"},
      {R"({"id":"c","object":"o","created":-1,"model":"m","choices":[]})", "expected u64"},
      {head + R"([{"index":4294967296,"message":{"role":"r","content":"c"}}]})", "expected u32"},
      {head + R"([{"index":0,"message":"x"}]})", "expected struct ChatMessageApi"},
      {head + R"([{"index":0,"message":["r"]}]})",
       "invalid length 1, expected struct ChatMessageApi with 2 elements"},
      {R"(["c","o",1])",
       "invalid length 3, expected struct ChatCompletionResponse with 6 elements"},
      {head + R"([],"id":"again"})", "duplicate field `id`"},
      {head + R"([{"index":0,"message":{"role":null,"content":"c"}}]})",
       "invalid type: null, expected a string"},
      {head + "[]} x", "trailing characters"},
      {"", "EOF while parsing a value"},
      {"42", "expected struct ChatCompletionResponse"},
  };
  for (const auto& c : cases) {
    auto r = read_chat_completion(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.body;
    EXPECT_THAT(r.error().message(), HasSubstr(" at line ")) << c.body;
  }
}

// A chunk needs id and a delta in each choice, but its delta may be empty and a null role reads as
// absent. A usage with unexpected members does not stop the chunk from reading.
TEST(ReadChunk, DeltaAndChoiceRules) {
  struct Case {
    const char* data;
    bool ok;
    std::optional<std::string> role;
    std::optional<std::string> content;
  } cases[] = {
      {R"({"id":"c","object":"o","created":1,"model":"m","choices":[{"index":0,"delta":{}}]})",
       true, std::nullopt, std::nullopt},
      {R"({"id":"c","object":"o","created":1,"model":"m","choices":[{"index":0,"delta":{"role":"assistant"}}]})",
       true, "assistant", std::nullopt},
      {R"({"id":"c","object":"o","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"x","role":null},"finish_reason":"stop"}]})",
       true, std::nullopt, "x"},
      {R"({"object":"o","created":1,"model":"m","choices":[]})", false, {}, {}},
      {R"({"id":"c","object":"o","created":1,"model":"m","choices":[{"index":0}]})", false, {}, {}},
      {R"({"id":"c","object":"o","created":1,"model":"m","choices":[],"usage":{"bad":1}})", true,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_chunk(c.data);
    ASSERT_EQ(r.has_value(), c.ok) << c.data;
    // Role and content are compared only when the chunk read and carries a choice.
    if (!r || r->choices.empty()) continue;
    EXPECT_EQ(r->choices[0].delta.role, c.role) << c.data;
    EXPECT_EQ(r->choices[0].delta.content, c.content) << c.data;
  }
  auto missing_delta =
      read_chunk(R"({"id":"c","object":"o","created":1,"model":"m","choices":[{"index":0}]})");
  EXPECT_THAT(missing_delta.error().message(), HasSubstr("missing field `delta`"));
}

// Listing entries may be objects or four-element arrays [id, object, created, owned_by], and
// owned_by is required. At the top only data is needed, so the positional form has a single
// element.
TEST(ReadModels, ListingRules) {
  auto two = read_models(
      R"({"object":"list","data":[{"id":"a","object":"model","created":1,"owned_by":"x"},)"
      R"(["b","model",2,"y"]]})");
  ASSERT_TRUE(two.has_value());
  ASSERT_EQ(two->data.size(), 2U);
  EXPECT_EQ(two->data[1].id, "b");
  EXPECT_TRUE(read_models(R"({"data":[]})").has_value());
  EXPECT_THAT(read_models(R"({"object":"list"})").error().message(),
              HasSubstr("missing field `data`"));
  EXPECT_THAT(
      read_models(R"({"data":[{"id":"a","object":"model","created":1}]})").error().message(),
      HasSubstr("missing field `owned_by`"));
  EXPECT_THAT(read_models(R"([])").error().message(),
              HasSubstr("invalid length 0, expected struct ModelsResponse with 1 element"));
}

}  // namespace
}  // namespace tessaly::cloud_node
