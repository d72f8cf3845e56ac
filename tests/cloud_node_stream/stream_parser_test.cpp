/*
 * Tests EventStreamParser on chat-completion event streams fed in pieces. parse_in_pieces feeds
 * each piece and drains next() until it is empty, and stops once ended() is set. A body with no
 * end marker gets a Done appended, matching what the stream yields. Every case runs over every
 * two-way split and over fixed piece sizes, and must yield the same items each time. A further
 * test checks unreadable_only, which reports the first unreadable chunk only while no chunk has
 * read.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cloud_node/event_stream.h"
#include "common/utf8.h"

namespace tessaly::cloud_node {
namespace {

// Escapes only quotes and backslashes; other bytes, including non-ASCII ones, pass through
// unchanged.
std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One data line of a chunk whose first choice carries `content` (none when null).
std::string data(const char* content, const char* finish = nullptr) {
  // With no content the delta is the empty object {}. Each line ends in a single \n, and cases add
  // blank lines themselves.
  std::string delta = content ? "{\"content\":" + json_text(content) + "}" : "{}";
  std::string fin = finish ? json_text(finish) : "null";
  return R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"m",)"
         R"("choices":[{"index":0,"delta":)" +
         delta + R"(,"finish_reason":)" + fin + "}]}\n";
}

// Tokens carry a "T:" prefix so no token text can equal the Done entry.
std::string token(std::string_view t) { return "T:" + std::string(t); }
constexpr const char* kDone = "DONE";

// Items as the stream yields them: a body that ends without an end marker ends with Done.
std::vector<std::string> parse_in_pieces(const std::vector<std::string_view>& pieces) {
  EventStreamParser parser;
  std::vector<std::string> out;
  for (auto piece : pieces) {
    parser.feed(piece);
    while (auto item = parser.next()) {
      out.push_back(item->is_done() ? kDone : token(item->text));
    }
    // Once ended, later pieces are not fed at all.
    if (parser.ended()) return out;
  }
  out.emplace_back(kDone);
  return out;
}

std::vector<std::vector<std::string_view>> splits(std::string_view body) {
  std::vector<std::vector<std::string_view>> out;
  for (std::size_t k = 0; k <= body.size(); ++k) out.push_back({body.substr(0, k), body.substr(k)});
  // Besides every two-way cut, pieces of 1, 2, 3, 5 and 7 bytes are tried, so a single line is
  // split in several places.
  for (std::size_t size : {1, 2, 3, 5, 7}) {
    std::vector<std::string_view> pieces;
    for (std::size_t k = 0; k < body.size(); k += size) pieces.push_back(body.substr(k, size));
    out.push_back(pieces);
  }
  return out;
}

TEST(EventStreamParser, SameItemsAtEverySplit) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> items;
  };
  // substr(6) removes the "data: " prefix, and data("a").substr(6, size - 7) also drops the final
  // \n so the line can be rebuilt with \r\n. A finish_reason of "stop" ends the stream after any
  // content, while "length" does not. Nothing after the end is yielded.
  const Case cases[] = {
      {"tokens then end marker",
       data("Hel") + "\n" + data("lo") + "\ndata: [DONE]\n\n" + data("late"),
       {token("Hel"), token("lo"), kDone}},
      {"CRLF line ends",
       "data: " + data("a").substr(6, data("a").size() - 7) + "\r\n\r\n" + "data: [DONE]\r\n",
       {token("a"), kDone}},
      {"comments, events and blank lines are skipped",
       ": keep-alive\nevent: message\nid: 7\n\n" + data("x") + "retry: 10\n",
       {token("x"), kDone}},
      {"data: without a blank is skipped", "data:" + data("x").substr(6), {kDone}},
      {"end marker variants that are not the marker",
       "data:[DONE]\n" + data("a") + "data:  [DONE]\ndata: [done]\n" + data("b"),
       {token("a"), token("b"), kDone}},
      {"end marker first", "data: [DONE]\n" + data("a"), {kDone}},
      {"end marker with surrounding white space", "  data: [DONE] \t\r\n" + data("a"), {kDone}},
      {"stop after content", data("end", "stop") + data("more"), {token("end"), kDone}},
      {"stop without content", data(nullptr, "stop") + data("more"), {kDone}},
      {"stop with empty content", data("", "stop") + data("more"), {kDone}},
      {"length does not end",
       data("a", "length") + data("b") + "data: [DONE]\n",
       {token("a"), token("b"), kDone}},
      {"empty content, role-only delta and empty choices yield nothing",
       data("") + data(nullptr) +
           R"(data: {"id":"c","object":"o","created":1,"model":"m","choices":[{"index":0,"delta":{"role":"assistant"}}]})"
           "\n"
           R"(data: {"id":"c","object":"o","created":1,"model":"m","choices":[]})"
           "\n" +
           data("z"),
       {token("z"), kDone}},
      {"only the first choice counts",
       R"(data: {"id":"c","object":"o","created":1,"model":"m","choices":[{"index":0,"delta":{}},{"index":1,"delta":{"content":"second"},"finish_reason":"stop"}]})"
       "\n" +
           data("first"),
       {token("first"), kDone}},
      {"chunks that do not read are skipped",
       R"(data: {"object":"o","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"no id"}}]})"
       "\n"
       "data: {not json\n"
       R"(data: {"id":"c","object":"o","created":-1,"model":"m","choices":[]})"
       "\n" +
           data("ok"),
       {token("ok"), kDone}},
      {"invalid UTF-8 becomes U+FFFD",
       data("a\xFF"
            "b\xE2\x82"),
       {token("a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD"),
        kDone}},
      {"multi-byte characters arrive whole",
       data("caf\xC3\xA9 \xF0\x9F\x98\x80") + data("\xE2\x82\xAC"),
       {token("caf\xC3\xA9 \xF0\x9F\x98\x80"), token("\xE2\x82\xAC"), kDone}},
      {"a last line without a newline is dropped",
       data("a") + data("b").substr(0, data("b").size() - 1),
       {token("a"), kDone}},
      {"a plain JSON reply is no event stream",
       R"({"id":"x","object":"chat.completion","created":1,"model":"m","choices":[]})",
       {kDone}},
      {"escapes inside the chunk",
       R"(data: {"id":"c","object":"o","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"a\nb\u00e9"}}]})"
       "\n",
       {token("a\nb\xC3\xA9"), kDone}},
      {"leading white space before data", "\t " + data("w"), {token("w"), kDone}},
      {"empty body", "", {kDone}},
  };
  for (const auto& c : cases) {
    for (const auto& pieces : splits(c.body)) {
      ASSERT_EQ(parse_in_pieces(pieces), c.items) << c.name << " in " << pieces.size() << " pieces";
    }
  }
}

// A body of nothing but unreadable chunks must not end as an empty success; any chunk that
// reads, even one without content, keeps the old ending.
TEST(EventStreamParser, RemembersTheFirstUnreadableChunkWhileNoneHasRead) {
  const std::string no_created =
      R"(data: {"id":"c","object":"o","model":"m","choices":[{"index":0,"delta":{"content":"x"}}]})"
      "\n";
  const std::string empty_choices =
      R"(data: {"id":"c","object":"o","created":1,"model":"m","choices":[]})"
      "\n";
  // The position in the message is counted within the chunk's JSON text.
  const std::string missing_created = "missing field `created` at line 1 column 83";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> error;
  };
  // A reported error needs a chunk that fails to read and no chunk that reads. An empty choices
  // list counts as read, and chunks after the end marker are never read.
  const Case cases[] = {
      {"one unreadable chunk", no_created, missing_created},
      {"the first of several is reported",
       no_created + ": comment\ndata: {not json\n" + no_created + "data: [DONE]\n",
       missing_created},
      {"not JSON at all", "data: {not json\n", "key must be a string at line 1 column 2"},
      {"a readable chunk after it", no_created + empty_choices, std::nullopt},
      {"a readable chunk before it", data("a") + no_created, std::nullopt},
      {"no data lines", ": keep-alive\n\n", std::nullopt},
      {"nothing after the end marker is read", "data: [DONE]\n" + no_created, std::nullopt},
  };
  for (const auto& c : cases) {
    for (const auto& pieces : splits(c.body)) {
      EventStreamParser parser;
      for (auto piece : pieces) {
        parser.feed(piece);
        while (parser.next()) {
        }
      }
      ASSERT_EQ(parser.unreadable_only(), c.error) << c.name << " in " << pieces.size();
    }
  }
}

// Nothing is yielded until a line's newline arrives, even when a line comes in three feeds.
// "three" with stop yields its token and then done, and ended() turns true only once done is
// taken. Data fed after the end yields nothing.
TEST(EventStreamParser, HandlesEachLineWhenItsNewlineArrives) {
  EventStreamParser parser;
  const std::string line = data("one");
  parser.feed(line.substr(0, 20));
  EXPECT_EQ(parser.next(), std::nullopt);
  parser.feed(line.substr(20, line.size() - 21));
  EXPECT_EQ(parser.next(), std::nullopt);
  parser.feed("\n" + data("two") + data("three", "stop"));
  EXPECT_EQ(parser.next(), StreamToken::token("one"));
  EXPECT_EQ(parser.next(), StreamToken::token("two"));
  EXPECT_EQ(parser.next(), StreamToken::token("three"));
  EXPECT_FALSE(parser.ended());
  EXPECT_EQ(parser.next(), StreamToken::done());
  EXPECT_TRUE(parser.ended());
  parser.feed(data("after"));
  EXPECT_EQ(parser.next(), std::nullopt);
}

}  // namespace
}  // namespace tessaly::cloud_node
