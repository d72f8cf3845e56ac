/*
 * Tests the pieces the event-stream reader is built from: Utf8PieceDecoder,
 * utf8::trim_white_space, classify_line and LineBuffer. The decoder and the line buffer are fed
 * text cut at every offset and byte by byte, and must give the same result as when fed the whole
 * text at once. classify_line is checked on data lines, end markers and lines to skip.
 */
#include "cloud_node/event_stream.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/utf8.h"

namespace tessaly::cloud_node {
namespace {

// One decoder is kept across all pieces, so a character cut between pieces is joined before it is
// written to out.
std::string decode_in_pieces(const std::vector<std::string_view>& pieces) {
  Utf8PieceDecoder decoder;
  std::string out;
  for (auto p : pieces) decoder.decode(p, out);
  return out;
}

// Every way of cutting `body` into two pieces, and into single bytes.
std::vector<std::vector<std::string_view>> splits(std::string_view body) {
  std::vector<std::vector<std::string_view>> out;
  // k runs to body.size() inclusive, so empty first and last pieces are tried too. For "ab":
  // {"","ab"}, {"a","b"}, {"ab",""}, then the byte split {"a","b"}.
  for (std::size_t k = 0; k <= body.size(); ++k) out.push_back({body.substr(0, k), body.substr(k)});
  std::vector<std::string_view> bytes;
  for (std::size_t k = 0; k < body.size(); ++k) bytes.push_back(body.substr(k, 1));
  out.push_back(bytes);
  return out;
}

TEST(Utf8PieceDecoder, AnySplitDecodesLikeTheWholeText) {
  const std::string bodies[] = {
      "plain ascii",
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 end",  // 2-, 3- and 4-byte characters
      "\xC3\xA9",
      "bad \xFF byte",
      "truncated \xE2\x82 then ascii",
      "overlong \xC0\xAF and surrogate \xED\xA0\x80",
      "beyond \xF4\x90\x80\x80 max",
      "\xE0\x80 not a prefix",
      "\xF0\x9F\x98",  // an incomplete character at the very end waits
  };
  for (const auto& body : bodies) {
    // A final character still incomplete waits for more, and is not part of the text yet.
    const std::string expected = body == "\xF0\x9F\x98" ? std::string() : utf8::decode_lossy(body);
    for (const auto& pieces : splits(body)) {
      EXPECT_EQ(decode_in_pieces(pieces), expected)
          << utf8::debug_quoted(body) << " in " << pieces.size() << " pieces";
    }
  }
  // Completed texts decode exactly as the lossy whole-text decoder does.
  EXPECT_EQ(decode_in_pieces({"caf\xC3", "\xA9"}), "caf\xC3\xA9");
  // A held prefix that the next piece cannot complete becomes one U+FFFD (EF BF BD), and the
  // following "A" is kept.
  EXPECT_EQ(decode_in_pieces({"x\xE2\x82", "A"}),
            "x\xEF\xBF\xBD"
            "A");
  // Each invalid byte gets its own replacement character.
  EXPECT_EQ(decode_in_pieces({"\xFF\xFE"}), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(decode_in_pieces({"\xF0\x9F\x98"}), "");
  EXPECT_EQ(decode_in_pieces({"\xF0\x9F\x98", "\x80"}), "\xF0\x9F\x98\x80");
}

// Trims ASCII white space including \v, \f and \r, and Unicode white space such as NEL and
// no-break spaces. Zero-width space and the byte-order mark are kept.
TEST(TrimWhiteSpace, UnicodeWhiteSpaceOnBothEnds) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", ""},
      {"data: x", "data: x"},
      {"data: x\r", "data: x"},
      {" \t\v\f\r data: x \r", "data: x"},
      {"\xC2\x85"
       "a"
       "\xC2\xA0",
       "a"},  // NEL, no-break space
      {"\xE1\x9A\x80"
       "a"
       "\xE2\x80\x8A",
       "a"},  // ogham space, hair space
      {"\xE2\x80\xA8\xE2\x80\xA9"
       "a"
       "\xE2\x80\xAF",
       "a"},  // line/para separators, NNBSP
      {"\xE2\x81\x9F"
       "a"
       "\xE3\x80\x80",
       "a"},  // medium math space, ideographic
      {"\xE2\x80\x8B"
       "a"
       "\xE2\x80\x8B",
       "\xE2\x80\x8B"
       "a"
       "\xE2\x80\x8B"},  // ZWSP is not
      {"\xEF\xBB\xBF"
       "a",
       "\xEF\xBB\xBF"
       "a"},  // nor the byte-order mark
      {"a b", "a b"},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::trim_white_space(c.text), c.expected) << utf8::debug_quoted(c.text);
  }
}

// After trimming, only "data: " with exactly one space opens a data line, and only the exact,
// case-sensitive text "[DONE]" after it is the end marker. "data:  [DONE]" therefore yields data "
// [DONE]". Lines that trim to a bare "data:" are skipped.
TEST(ClassifyLine, DataPrefixAndEndMarker) {
  using K = EventLine::Kind;
  struct Case {
    std::string line;
    K kind;
    std::string data;
  };
  const Case cases[] = {
      {"data: {\"a\":1}", K::Data, "{\"a\":1}"},
      {"  data: {}  \r", K::Data, "{}"},
      {"data: [DONE]", K::Done, ""},
      {"data: [DONE]\r", K::Done, ""},
      {"\xC2\xA0"
       "data: [DONE]",
       K::Done, ""},
      {"data:[DONE]", K::Skip, ""},
      {"data:  [DONE]", K::Data, " [DONE]"},
      {"data: [done]", K::Data, "[done]"},
      {"data: [DONE] x", K::Data, "[DONE] x"},
      {"data:{}", K::Skip, ""},
      {"DATA: {}", K::Skip, ""},
      {"data: ", K::Skip, ""},  // trimmed to "data:"
      {": keep-alive", K::Skip, ""},
      {"event: message", K::Skip, ""},
      {"", K::Skip, ""},
  };
  for (const auto& c : cases) {
    const EventLine got = classify_line(c.line);
    EXPECT_EQ(got.kind, c.kind) << utf8::debug_quoted(c.line);
    EXPECT_EQ(got.data, c.data) << utf8::debug_quoted(c.line);
  }
}

std::vector<std::string> lines_in_pieces(const std::vector<std::string_view>& pieces) {
  LineBuffer buffer;
  std::vector<std::string> out;
  for (auto p : pieces) {
    // Compacting before each append drops the lines already handed out, as a stream reader does
    // between reads.
    buffer.compact();
    buffer.text().append(p);
    while (auto line = buffer.next_line()) out.emplace_back(*line);
  }
  return out;
}

// Lines end only at \n: a \r before it stays part of the line, a lone \r does not split, and text
// after the last \n is never returned.
TEST(LineBuffer, SplitsAtNewlinesAtAnyOffset) {
  struct Case {
    std::string body;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\nb\n", {"a", "b"}}, {"a\r\nb\r\n", {"a\r", "b\r"}}, {"\n\n", {"", ""}},
      {"one\ntwo", {"one"}},  // the unfinished last line is never handed out
      {"no newline", {}},     {"a\rb\n", {"a\rb"}},
  };
  for (const auto& c : cases) {
    for (const auto& pieces : splits(c.body)) {
      EXPECT_EQ(lines_in_pieces(pieces), c.lines) << utf8::debug_quoted(c.body);
    }
  }
}

TEST(LineBuffer, KeepsOnlyTheUnfinishedLine) {
  LineBuffer buffer;
  buffer.text().append("first\nsecond\npart");
  EXPECT_EQ(buffer.next_line(), "first");
  EXPECT_EQ(buffer.next_line(), "second");
  EXPECT_EQ(buffer.next_line(), std::nullopt);
  buffer.compact();
  // 4 bytes are the unfinished "part"; the handed-out lines were discarded.
  EXPECT_EQ(buffer.buffered_bytes(), 4U);
  EXPECT_EQ(buffer.text(), "part");
  buffer.text().append("ial\n");
  EXPECT_EQ(buffer.next_line(), "partial");
}

}  // namespace
}  // namespace tessaly::cloud_node
