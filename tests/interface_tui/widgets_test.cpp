#include "interface/tui/widgets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.h"

namespace tessaly::tui {
namespace {

std::vector<std::string> texts(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    std::string s;
    for (const auto& c : row) utf8::append_code_point(s, c.cp);
    out.push_back(std::move(s));
  }
  return out;
}

TEST(Wrap, NarrowRowsAndWideGlyphs) {
  const struct {
    std::string text;
    int width;
    std::vector<std::string> rows;
  } cases[] = {
      // A glyph wider than the row stands on a row of its own, wherever it is in the line.
      {"日", 1, {"日"}},
      {"a日", 1, {"a", "日"}},
      {"日b", 1, {"日", "b"}},
      {"日本", 1, {"日", "本"}},
      {"🔄", 1, {"🔄"}},
      {"ab 🔄", 1, {"a", "b", "🔄"}},
      {"日 b", 1, {"日", "b"}},
      // Its combining marks stay with it.
      {"日\u0301", 1, {"日\u0301"}},
      {"日\u0301b", 1, {"日\u0301", "b"}},
      // Where it fits it is wrapped as any other glyph.
      {"日本", 2, {"日", "本"}},
      {"a日", 2, {"a", "日"}},
      {"ab🔄", 3, {"ab", "🔄"}},
      {"You: 日", 3, {"You", ": ", "日"}},
      {"You: 日", 2, {"Yo", "u:", "日"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(wrap({{{c.text, Style{}}}}, c.width)), c.rows)
        << '"' << c.text << "\" at " << c.width;
  }
}

}  // namespace
}  // namespace tessaly::tui
