#include "interface/tui/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaly::tui {
namespace {

using Keys = std::vector<KeyEvent>;

KeyEvent ch(char32_t c, std::uint8_t mods = 0) { return {KeyCode::kChar, c, mods}; }
KeyEvent key(KeyCode code, std::uint8_t mods = 0) { return {code, 0, mods}; }
KeyEvent f(char32_t n, std::uint8_t mods = 0) { return {KeyCode::kF, n, mods}; }

struct Case {
  std::string bytes;
  Keys keys;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"a", {ch(U'a')}},
      {"Q", {ch(U'Q')}},
      {"\r", {key(KeyCode::kEnter)}},
      {"\t", {key(KeyCode::kTab)}},
      {"\x7f", {key(KeyCode::kBackspace)}},
      {"\x03", {ch(U'c', kControl)}},
      {"\x04", {ch(U'd', kControl)}},
      {"\x1bq", {ch(U'q', kAlt)}},
      {"\xc3\xa9", {ch(U'é')}},
      {"\xf0\x9f\x94\x84", {ch(U'\U0001F504')}},
      {"\xff", {ch(U'\uFFFD')}},
      // A broken sequence is one replacement up to the byte that cannot continue it, however
      // it is cut; a stray continuation byte is one of its own.
      {"\xf3\xa1,\xa1", {ch(U'\uFFFD'), ch(U','), ch(U'\uFFFD')}},
      // A sequence too long to be a key is dropped at its limit, and what follows is typed text.
      {"\x1b[" + std::string(70, '1') + "x",
       {ch(U'1'), ch(U'1'), ch(U'1'), ch(U'1'), ch(U'1'), ch(U'1'), ch(U'1'), ch(U'x')}},
      {"\x1b[A", {key(KeyCode::kUp)}},
      {"\x1b[B", {key(KeyCode::kDown)}},
      {"\x1b[C", {key(KeyCode::kRight)}},
      {"\x1b[D", {key(KeyCode::kLeft)}},
      {"\x1b[1;5D", {key(KeyCode::kLeft, kControl)}},
      {"\x1b[1;2C", {key(KeyCode::kRight, kShift)}},
      {"\x1bOD", {key(KeyCode::kLeft)}},
      {"\x1b[H", {key(KeyCode::kHome)}},
      {"\x1b[F", {key(KeyCode::kEnd)}},
      {"\x1b[1~", {key(KeyCode::kHome)}},
      {"\x1b[4~", {key(KeyCode::kEnd)}},
      {"\x1b[2~", {key(KeyCode::kInsert)}},
      {"\x1b[3~", {key(KeyCode::kDelete)}},
      {"\x1b[5~", {key(KeyCode::kPageUp)}},
      {"\x1b[6~", {key(KeyCode::kPageDown)}},
      {"\x1b[5;3~", {key(KeyCode::kPageUp, kAlt)}},
      {"\x1b[Z", {key(KeyCode::kBackTab, kShift)}},
      {"\x1bOP", {f(1)}},
      {"\x1bOS", {f(4)}},
      {"\x1b[1;2P", {f(1, kShift)}},
      {"\x1b[15~", {f(5)}},
      {"\x1b[17~", {f(6)}},
      {"\x1b[21~", {f(10)}},
      {"\x1b[23~", {f(11)}},
      {"\x1b[24~", {f(12)}},
      // The Linux console's F1-F5; after ESC [ [ anything else is read on its own.
      {"\x1b[[A", {f(1)}},
      {"\x1b[[E", {f(5)}},
      {"\x1b[[Z", {ch(U'Z')}},
      {"\x1b[[\x1b[A", {key(KeyCode::kUp)}},
      // Reports that are no keys: SGR, urxvt and X10 mouse, focus, paste markers.
      {"\x1b[<0;10;5M", {}},
      {"\x1b[<0;10;5m", {}},
      {"\x1b[<35;1;1M", {}},
      {"\x1b[32;10;5M", {}},
      {"\x1b[M !!", {}},
      {"\x1b[M\x32\x21\x21", {}},
      {"\x1b[I", {}},
      {"\x1b[O", {}},
      {"\x1b[200~", {}},
      {"\x1b[201~", {}},
      // A mouse report between keys takes nothing with it.
      {"1\x1b[<0;3;1M2", {ch(U'1'), ch(U'2')}},
      {"\x1b[M 12q", {ch(U'q')}},
  };
  return table;
}

TEST(InputDecoder, DecodesEachSequenceWholeAndSplitAtEveryByte) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    InputDecoder whole;
    EXPECT_EQ(whole.feed(c.bytes), c.keys);
    EXPECT_FALSE(whole.pending());
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      InputDecoder split;
      Keys got = split.feed(c.bytes.substr(0, cut));
      const Keys rest = split.feed(c.bytes.substr(cut));
      got.insert(got.end(), rest.begin(), rest.end());
      EXPECT_EQ(got, c.keys) << "split at " << cut;
      EXPECT_FALSE(split.pending());
    }
  }
}

TEST(InputDecoder, PendingInputIsWhatItIsWhenNothingMoreComes) {
  struct Flush {
    std::string bytes;
    Keys keys;
  };
  const std::vector<Flush> table = {
      {"\x1b", {key(KeyCode::kEsc)}},
      {"\x1b[", {}},
      {"\x1b[1;5", {}},
      {"\xc3", {ch(U'\uFFFD')}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    InputDecoder d;
    EXPECT_TRUE(d.feed(c.bytes).empty());
    EXPECT_TRUE(d.pending());
    Keys out;
    d.flush(out);
    EXPECT_EQ(out, c.keys);
    EXPECT_FALSE(d.pending());
    EXPECT_EQ(d.feed("x"), Keys{ch(U'x')});
  }
}

TEST(InputDecoder, AnEndlessSequenceIsDroppedNotKept) {
  InputDecoder d;
  const std::string noise = "\x1b[" + std::string(200, '1');
  // Dropped at the limit of 65 bytes; the rest is typed text, nothing waits.
  EXPECT_EQ(d.feed(noise), Keys(200 - 63, ch(U'1')));
  EXPECT_FALSE(d.pending());
  EXPECT_EQ(d.feed("a"), Keys{ch(U'a')});
}

}  // namespace
}  // namespace tessaly::tui
