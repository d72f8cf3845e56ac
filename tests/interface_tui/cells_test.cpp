/*
 * Tests the cell buffer: how many cells a glyph takes, how a wide glyph fills two cells and what
 * overwriting half of it does, and whether `diff` output, replayed by the screen reader's
 * `testing::apply`, turns the previous buffer into the next one. A fixed seed makes the random
 * buffers the same on every run.
 */
#include "interface/tui/cells.h"

#include <gtest/gtest.h>

#include <random>

#include "screen_reader.h"

namespace tessaly::tui {
namespace {

TEST(GlyphWidth, FollowsTheUtf8LocaleWidths) {
  EXPECT_EQ(glyph_width(U'a'), 1);
  EXPECT_EQ(glyph_width(U'—'), 1);
  EXPECT_EQ(glyph_width(U'▎'), 1);
  EXPECT_EQ(glyph_width(U'\U0001F504'), 2);
  EXPECT_EQ(glyph_width(U'中'), 2);
  EXPECT_EQ(glyph_width(U'\u0301'), 0);
}

TEST(Buffer, AWideGlyphTakesTwoCellsAndOverwritingHalfOfItClearsTheOther) {
  Buffer b(6, 1);
  // Four cells are used: a(1) + 🔄(2) + b(1); the emoji's second cell holds an empty glyph.
  EXPECT_EQ(b.put_text(0, 0, "a🔄b", Style{}, 6), 4);
  EXPECT_EQ(b.at(1, 0).glyph, "🔄");
  EXPECT_EQ(b.at(2, 0).glyph, "");
  EXPECT_EQ(b.at(3, 0).glyph, "b");
  // Writing into the emoji's second half at x=2 turns its first half at x=1 into a space.
  b.put(2, 0, U'x', Style{}, 6);
  EXPECT_EQ(b.at(1, 0).glyph, " ");
  EXPECT_EQ(b.at(2, 0).glyph, "x");
  // A wide glyph that would cross the edge is not drawn.
  Buffer edge(3, 1);
  // On width 3, a and b take cells 0 and 1; the emoji would need cells 2 and 3, so only 2 cells
  // are used and cell 2 stays blank.
  EXPECT_EQ(edge.put_text(0, 0, "ab🔄", Style{}, 3), 2);
  EXPECT_EQ(edge.at(2, 0).glyph, " ");
}

// About one cell in four (coin == 0 of four outcomes) is skipped and keeps its default. When `put`
// draws nothing, for example a wide glyph at the edge, x still moves by 1 so the loop ends.
Buffer random_buffer(std::mt19937& rng, int w, int h) {
  static const char32_t glyphs[] = {U' ', U'a', U'b', U'─', U'│', U'🔄', U'中', U'é'};
  static const Color colors[] = {Color::kDefault, Color::kBlack, Color::kCyan, Color::kDarkGrey,
                                 Color::kWhite};
  Buffer b(w, h);
  std::uniform_int_distribution<int> g(0, 7);
  std::uniform_int_distribution<int> c(0, 4);
  std::uniform_int_distribution<int> coin(0, 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w;) {
      if (coin(rng) == 0) {
        ++x;  // leave some cells as they were
        continue;
      }
      const Style s{colors[c(rng)], colors[c(rng)], coin(rng) == 0};
      const int used = b.put(x, y, glyphs[g(rng)], s, w);
      x += used > 0 ? used : 1;
    }
  }
  return b;
}

TEST(Diff, ApplyingTheDiffToThePreviousScreenGivesTheNextOne) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    const int w = 1 + static_cast<int>(rng() % 30);
    const int h = 1 + static_cast<int>(rng() % 6);
    const Buffer prev = random_buffer(rng, w, h);
    Buffer next = random_buffer(rng, w, h);
    // A third of the rounds compare equal buffers, and a third change one cell on row 0 to z,
    // which may split a wide glyph. The rest compare independent random buffers.
    if (round % 3 == 0) next = prev;
    if (round % 3 == 1) {
      next = prev;
      next.put(static_cast<int>(rng() % static_cast<unsigned>(w)), 0, U'z', Style{}, w);
    }
    Buffer screen = prev;
    ASSERT_TRUE(testing::apply(screen, diff(prev, next))) << round;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        ASSERT_EQ(screen.at(x, y), next.at(x, y)) << "round " << round << " at " << x << "," << y;
      }
    }
  }
}

TEST(Diff, EmitsNothingForAnUnchangedFrameAndLittleForOneCell) {
  Buffer a(80, 24);
  a.put_text(0, 0, "hello 🔄 world", Style{Color::kCyan, Color::kDefault, true}, 80);
  EXPECT_EQ(diff(a, a), "");
  Buffer b = a;
  b.put(79, 23, U'x', Style{Color::kWhite, Color::kDarkGrey, false}, 80);
  const std::string one = diff(a, b);
  // One changed corner cell must cost under 32 bytes, so the diff has to move the cursor there
  // rather than redraw the screen.
  EXPECT_LT(one.size(), 32U) << one;
  EXPECT_NE(one.find('x'), std::string::npos);
}

}  // namespace
}  // namespace tessaly::tui
