/*
 * Renders a ConsoleState into a buffer of a given size and checks text and styles through the
 * screen reader helpers. Across these tests, row 0 holds the tab bar, the last row the status bar,
 * and the selected tab's box starts at row 1. Separate tests cover each tab, the help overlay,
 * long and wide chat text, and control characters. The last test renders every tab on tiny screens
 * and checks that a diff from a blank buffer reproduces the frame.
 */
#include "interface/tui/render.h"

#include <gtest/gtest.h>

#include <string>

#include "screen_reader.h"

namespace tessaly::tui {
namespace {

using testing::find_in_row;
using testing::row_text;

Buffer draw(const ConsoleState& s, int w, int h) {
  Buffer b(w, h);
  render(s, b);
  return b;
}

// The row that holds `text`, or -1.
int row_of(const Buffer& b, std::string_view text) {
  for (int y = 0; y < b.height(); ++y) {
    if (find_in_row(b, y, text) >= 0) return y;
  }
  return -1;
}

// The selected tab's title, the other titles, and the rest of the bar, including separators and
// the right-hand fill.
const Style kSelected{Color::kBlack, Color::kCyan, true};
const Style kOther{Color::kGrey, Color::kDarkGrey, false};
const Style kBar{Color::kDefault, Color::kDarkGrey, false};

TEST(RenderTabBar, MarksTheSelectedTabByItsTitleStyleAlone) {
  ConsoleState s;
  s.selected_tab = 3;
  const Buffer b = draw(s, 80, 24);
  EXPECT_EQ(find_in_row(b, 0, "  Chat  │  Swarm  │  Mesh  │  Econ  │  Log   "), 0);
  const struct {
    std::string_view title;
    Style style;
  } titles[] = {{" Chat ", kOther},
                {" Swarm ", kOther},
                {" Mesh ", kOther},
                {" Econ ", kSelected},
                {" Log ", kOther}};
  for (const auto& t : titles) {
    const int x = find_in_row(b, 0, t.title);
    ASSERT_GE(x, 1) << t.title;
    for (int k = 0; k < static_cast<int>(t.title.size()); ++k) {
      EXPECT_EQ(b.at(x + k, 0).style, t.style) << t.title;
    }
    // The cell before each title has the bar style, so only the title's own cells carry the tab
    // style.
    EXPECT_EQ(b.at(x - 1, 0).style, kBar);
  }
  EXPECT_EQ(b.at(find_in_row(b, 0, "│"), 0).style, kBar);
  EXPECT_EQ(b.at(79, 0).style, kBar);
}

TEST(RenderStatusBar, ShowsTheStatusTextWhiteOnDarkGrey) {
  ConsoleState s;
  s.status_text = "Discovery scan complete";
  const Buffer b = draw(s, 100, 24);
  EXPECT_EQ(find_in_row(b, 23,
                        " Discovery scan complete | F1:Help | 1-5:Tabs | Enter:Send | q:Quit | "
                        "Ctrl+D:Discover "),
            0);
  EXPECT_EQ(b.at(1, 23).style, (Style{Color::kWhite, Color::kDarkGrey, false}));
  EXPECT_EQ(b.at(99, 23).style, (Style{Color::kWhite, Color::kDarkGrey, false}));
}

TEST(RenderChat, ShowsTheLastTwentyFiveEntriesFromTheTop) {
  ConsoleState s;
  // The default state holds a welcome entry, which would take rows of its own.
  s.chat_lines.clear();
  for (int i = 1; i <= 30; ++i) s.chat_lines.push_back({"You", "entry " + std::to_string(i)});
  const Buffer b = draw(s, 80, 40);
  // Of the 30 entries, the last 25 (6 to 30) fill rows 2 to 26. Row 1 is the box's top border.
  EXPECT_EQ(find_in_row(b, 2, "You: entry 6 "), 1);
  EXPECT_EQ(find_in_row(b, 26, "You: entry 30"), 1);
  EXPECT_EQ(row_of(b, "entry 5 "), -1);
  // Labels by sender; the text is white.
  EXPECT_EQ(b.at(1, 2).style, (Style{Color::kGreen, Color::kDefault, true}));
  EXPECT_EQ(b.at(6, 2).style, (Style{Color::kWhite, Color::kDefault, false}));
}

TEST(RenderChat, SenderLabelsAndLineBreaks) {
  ConsoleState s;  // the welcome text: four lines, one of them empty
  s.chat_lines.push_back({"Tessaly", "one\r\ntwo"});
  s.chat_lines.push_back({"peer", "x"});
  const Buffer b = draw(s, 80, 24);
  EXPECT_EQ(find_in_row(b, 2, "System: Welcome to Tessaly Desktop Console."), 1);
  // The welcome text's empty line: two borders with 78 spaces between them at width 80.
  EXPECT_EQ(row_text(b, 3), "│" + std::string(78, ' ') + "│");
  EXPECT_EQ(find_in_row(b, 4, "Type a message to chat"), 1);
  EXPECT_EQ(find_in_row(b, 5, "Use 1-5 to switch tabs"), 1);
  EXPECT_EQ(find_in_row(b, 6, "Tessaly: one"), 1);
  // "\r\n" starts a new row. The continuation has no label and is white, like the peer's text on
  // row 8.
  EXPECT_EQ(find_in_row(b, 7, "two "), 1);
  EXPECT_EQ(b.at(1, 2).style, (Style{Color::kYellow, Color::kDefault, false}));
  EXPECT_EQ(b.at(1, 6).style, (Style{Color::kCyan, Color::kDefault, true}));
  EXPECT_EQ(b.at(1, 7).style, (Style{Color::kWhite, Color::kDefault, false}));
  EXPECT_EQ(b.at(1, 8).style, (Style{Color::kWhite, Color::kDefault, false}));
  // The box: title in the cyan border.
  EXPECT_EQ(find_in_row(b, 1, "┌ Tessaly Chat ─"), 0);
  EXPECT_EQ(b.at(2, 1).style, (Style{Color::kCyan, Color::kDefault, false}));
}

TEST(RenderChat, CutsATextOfMoreThanTwoHundredBytes) {
  // 200 bytes are shown whole, while 250 are cut to the first 200 plus "...". Searching for a
  // space from index 5 skips the one in "You: " and finds the padding after the text.
  for (const std::size_t n : {200U, 250U}) {
    ConsoleState s;
    s.chat_lines = {{"You", std::string(n, 'a')}};
    const Buffer b = draw(s, 250, 24);
    const std::string row = row_text(b, 2);
    const std::string inside = row.substr(std::string("│").size());
    const std::string shown = inside.substr(0, inside.find(' ', 5));
    if (n == 200) {
      EXPECT_EQ(shown, "You: " + std::string(200, 'a'));
    } else {
      EXPECT_EQ(shown, "You: " + std::string(200, 'a') + "...");
    }
  }
}

TEST(RenderChat, ATooTallTranscriptShowsItsNewestRowsAndScrollsBack) {
  ConsoleState s;
  s.chat_lines.clear();
  for (int i = 1; i <= 20; ++i) s.chat_lines.push_back({"You", "line " + std::to_string(i)});
  // 12 rows: tab bar, box of 7 (5 inside), input box of 3, status bar.
  Buffer b = draw(s, 40, 12);
  EXPECT_EQ(find_in_row(b, 2, "You: line 16 "), 1);
  EXPECT_EQ(find_in_row(b, 6, "You: line 20 "), 1);
  s.scroll_offset = 5;
  b = draw(s, 40, 12);
  EXPECT_EQ(find_in_row(b, 2, "You: line 11 "), 1);
  EXPECT_EQ(find_in_row(b, 6, "You: line 15 "), 1);
  s.scroll_offset = 1000;  // never past the first row
  b = draw(s, 40, 12);
  EXPECT_EQ(find_in_row(b, 2, "You: line 1 "), 1);
}

TEST(RenderChat, ControlCharactersFromOutsideAreNeverDrawnAsControls) {
  ConsoleState s;
  // A tab becomes a space. ESC, BEL, a lone CR, the two-byte C1 control C2 9B and DEL each become
  // U+FFFD. The "[31m" after ESC is drawn as plain text, and ESC in the input line is replaced the
  // same way.
  s.chat_lines = {{"Tessaly",
                   "a\tb\x1b[31mc\x07\rd\xc2\x9b"
                   "e\x7f"}};
  s.input_line = "x\x1by";
  const Buffer b = draw(s, 80, 24);
  EXPECT_EQ(find_in_row(b, 2,
                        "Tessaly: a b\xEF\xBF\xBD[31mc\xEF\xBF\xBD\xEF\xBF\xBD"
                        "d"
                        "\xEF\xBF\xBD"
                        "e\xEF\xBF\xBD "),
            1);
  EXPECT_EQ(find_in_row(b, 21, " x\xEF\xBF\xBDy▎"), 1);
  // No cell's glyph may hold any byte below 0x20.
  for (int y = 0; y < b.height(); ++y) {
    for (int x = 0; x < b.width(); ++x) {
      for (unsigned char c : b.at(x, y).glyph) ASSERT_GE(c, 0x20) << x << "," << y;
    }
  }
}

TEST(RenderChat, AGlyphWiderThanTheBoxTakesARowOfItsOwnAndIsNotDrawn) {
  // On 3 by 8 cells the messages box holds one cell, at (1, 2): "You: ab日" wraps to the rows
  // Y, o, u, :, a, b and 日, the newest of them shown, and 日 does not fit there.
  const struct {
    std::string text;
    std::uint64_t scroll_offset;
    std::string row;
  } cases[] = {
      {"日", 0, "│ │"},   {"日", 1, "│:│"},  {"ab日", 0, "│ │"},
      {"ab日", 1, "│b│"}, {"ab🔄", 0, "│ │"}, {"ab🔄", 3, "│:│"},
  };
  // The offset counts rows back from the glyph's own row. For example, "ab🔄" at 3 goes back past
  // the rows of 🔄, b and a to ":".
  for (const auto& c : cases) {
    ConsoleState s;
    s.chat_lines = {{"You", c.text}};
    s.scroll_offset = c.scroll_offset;
    const Buffer b = draw(s, 3, 8);
    EXPECT_EQ(row_text(b, 2), c.row) << c.text << " scrolled " << c.scroll_offset;
  }
}

TEST(RenderChat, InputBoxPlaceholderAndTypedLine) {
  ConsoleState s;
  Buffer b = draw(s, 80, 24);
  // At height 24 the input box takes rows 20 to 22, above the status bar on row 23. Its
  // placeholder is dark grey.
  EXPECT_EQ(find_in_row(b, 20, "┌ Message ─"), 0);
  EXPECT_EQ(b.at(0, 20).style, (Style{Color::kGreen, Color::kDefault, false}));
  EXPECT_EQ(find_in_row(b, 21, " Type your message... "), 1);
  EXPECT_EQ(b.at(3, 21).style, (Style{Color::kDarkGrey, Color::kDefault, false}));
  s.input_line = "a";
  b = draw(s, 80, 24);
  // Typed text is white and is followed by the ▎ cursor mark.
  EXPECT_EQ(find_in_row(b, 21, "│ a▎      "), 0);
  EXPECT_EQ(b.at(2, 21).style, (Style{Color::kWhite, Color::kDefault, false}));
}

TEST(RenderSwarm, PeerMarksByStatusText) {
  ConsoleState s;
  s.selected_tab = 1;
  s.swarm_cache.known_peer_count = 5;
  s.swarm_cache.swarm_state_text = "SwarmState { total_nodes: 5 }";
  // Each status maps to a mark: Online O, Offline X, Busy B; Connecting and Error both show I.
  for (const char* status : {"Online", "Offline", "Connecting", "Error", "Busy"}) {
    s.swarm_cache.peer_rows.push_back({std::string("n-") + status, "Desktop", status, "inference"});
  }
  const Buffer b = draw(s, 80, 24);
  EXPECT_EQ(find_in_row(b, 2, "  Known Peers: 5"), 1);
  EXPECT_EQ(b.at(3, 2).style, (Style{Color::kCyan, Color::kDefault, false}));
  EXPECT_EQ(find_in_row(b, 3, "  Swarm State: SwarmState { total_nodes: 5 }"), 1);
  EXPECT_EQ(find_in_row(b, 5, "┌ Actions "), 0);
  EXPECT_EQ(find_in_row(b, 6, "  Ctrl+D: Discover peers on LAN | Auto-refresh every 2s"), 1);
  EXPECT_EQ(find_in_row(b, 8, "┌ Connected Peers "), 0);
  const char* expected[] = {" [O] n-Online | Type: Desktop | Caps: inference",
                            " [X] n-Offline | Type: Desktop | Caps: inference",
                            " [I] n-Connecting | Type: Desktop | Caps: inference",
                            " [I] n-Error | Type: Desktop | Caps: inference",
                            " [B] n-Busy | Type: Desktop | Caps: inference"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(find_in_row(b, 9 + i, expected[i]), 1) << i;
}

TEST(RenderMesh, StatusLinesAndAnEmptyRegistry) {
  ConsoleState s;
  s.selected_tab = 2;
  s.mesh_cache.registry_summary = "Total: 0 | Available: 0 | Active: 0 | Degraded: 0";
  const Buffer b = draw(s, 90, 24);
  EXPECT_EQ(find_in_row(b, 2, "  Cognitive Mesh — 0 models"), 1);
  EXPECT_EQ(b.at(3, 2).style, (Style{Color::kCyan, Color::kDefault, true}));
  EXPECT_EQ(find_in_row(b, 3, "  Total: 0 | Available: 0 | Active: 0 | Degraded: 0"), 1);
  EXPECT_EQ(find_in_row(b, 8, "┌ Model Registry "), 0);
  // With no models, the registry box's first inner row is blank between its borders.
  EXPECT_EQ(row_text(b, 9), "│" + std::string(88, ' ') + "│");
}

TEST(RenderEcon, FiguresAndTheGaugeAtBothEnds) {
  // The gauge is checked at both ends. At 0% every inner cell of row 7 keeps the default
  // background; at 100% every one is cyan. The label sits at column 30 or later.
  for (const unsigned percent : {0U, 100U}) {
    ConsoleState s;
    s.selected_tab = 3;
    s.econ_cache.allocation_percent = static_cast<std::uint16_t>(percent);
    s.econ_cache.credits_available = 1.5;
    s.econ_cache.avg_roi = 65.0;
    s.econ_cache.allocations = {{"alpha", 10.0}};
    const Buffer b = draw(s, 80, 24);
    // Credits generated and spent are not set here and print as 0.00.
    EXPECT_EQ(find_in_row(b, 2, "  Credits: 0.00 generated | 0.00 spent | 1.50 available"), 1);
    EXPECT_EQ(find_in_row(b, 3, "  ROI Tracker: 0 projects | Avg ROI: 65.0%"), 1);
    EXPECT_EQ(find_in_row(b, 4, "  Active Allocations: 0"), 1);
    const std::string label = std::to_string(percent) + "% used";
    EXPECT_GE(find_in_row(b, 7, label), 30) << row_text(b, 7);
    for (int x = 1; x < 79; ++x) {
      EXPECT_EQ(b.at(x, 7).style.bg, percent == 100 ? Color::kCyan : Color::kDefault) << x;
    }
    EXPECT_EQ(find_in_row(b, 10, "  alpha — ROI: 10.0%"), 1);
    EXPECT_EQ(find_in_row(b, 21, "  Micro-revenue: 0.00 | Costs: 0.00 | Net: 0.00"), 1);
  }
}

TEST(RenderLog, NewestActivityFirst) {
  ConsoleState s;
  s.selected_tab = 4;
  s.activities = {"first", "🔄 Swarm discovery triggered (Ctrl+D)", "last"};
  const Buffer b = draw(s, 80, 24);
  EXPECT_EQ(find_in_row(b, 1, "┌ Activity Log "), 0);
  EXPECT_EQ(b.at(0, 1).style, (Style{Color::kYellow, Color::kDefault, false}));
  // The newest activity is drawn first, on row 2.
  EXPECT_EQ(find_in_row(b, 2, "  last "), 1);
  EXPECT_EQ(find_in_row(b, 3, "  🔄 Swarm discovery triggered (Ctrl+D)"), 1);
  // The line starts at x=1 with two spaces, so the emoji takes x=3 and 4; x=4 holds its empty
  // second half.
  EXPECT_EQ(b.at(4, 3).glyph, "");  // the emoji's second column
  EXPECT_EQ(find_in_row(b, 4, "  first "), 1);
}

TEST(RenderHelp, CentredAtFullSizeAndCutOnASmallScreen) {
  ConsoleState s;
  s.show_help = true;
  Buffer b = draw(s, 80, 24);
  // At 80 by 24 the help box spans x 15 to 64 and rows 3 to 20, centred: (80 - 50) / 2 = 15 and
  // (24 - 18) / 2 = 3.
  EXPECT_EQ(find_in_row(b, 3, "┌ Help ─"), 15);
  EXPECT_EQ(b.at(64, 3).glyph, "┐");
  EXPECT_EQ(b.at(15, 20).glyph, "└");
  EXPECT_EQ(find_in_row(b, 4, " Tessaly Desktop Console "), 16);
  EXPECT_EQ(b.at(17, 4).style, (Style{Color::kCyan, Color::kDarkGrey, true}));
  EXPECT_EQ(find_in_row(b, 18, "    Ctrl+D      Discover peers"), 16);
  EXPECT_EQ(b.at(15, 3).style, (Style{Color::kYellow, Color::kDarkGrey, false}));
  EXPECT_EQ(b.at(40, 12).style.bg, Color::kDarkGrey);
  // The status bar is drawn after the overlay and stays whole.
  EXPECT_EQ(find_in_row(b, 23, " Ready | F1:Help"), 0);

  // At 40 by 12 the box takes the full width from row 0, and lines that do not fit, such as
  // PgUp/PgDn, are dropped.
  b = draw(s, 40, 12);
  EXPECT_EQ(find_in_row(b, 0, "┌ Help ─"), 0);
  EXPECT_EQ(b.at(39, 0).glyph, "┐");
  EXPECT_EQ(find_in_row(b, 1, " Tessaly Desktop Console "), 1);
  EXPECT_EQ(find_in_row(b, 10, "    Enter       Send message"), 1);
  EXPECT_EQ(row_of(b, "PgUp/PgDn"), -1);
}

}  // namespace
}  // namespace tessaly::tui

namespace tessaly::tui {
namespace {

TEST(RenderSmall, EveryTabDrawsWithinTinyScreens) {
  ConsoleState s;
  s.chat_lines.push_back({"Tessaly", "a long answer 🔄 with wide glyphs 中文 and words"});
  s.activities = {"🔄 Swarm discovery triggered (Ctrl+D)"};
  s.swarm_cache.peer_rows = {{"p", "Desktop", "Online", ""}};
  s.econ_cache.allocation_percent = 100;
  // The sizes include an empty screen, a single cell, and widths too narrow for a wide glyph or a
  // box border. Every tab is drawn with help both off and on.
  for (const auto& [w, h] : {std::pair{0, 0}, {1, 1}, {2, 3}, {3, 2}, {7, 5}, {20, 4}}) {
    for (std::uint8_t tab = 0; tab < kTabCount; ++tab) {
      for (const bool help : {false, true}) {
        s.selected_tab = tab;
        s.show_help = help;
        Buffer b(w, h);
        render(s, b);
        Buffer shown(w, h);
        // Replaying the diff on a blank buffer must succeed and give exactly the rendered frame,
        // so the drawing stays within the screen and the diff covers every cell it changed.
        ASSERT_TRUE(testing::apply(shown, diff(Buffer(w, h), b)));
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) ASSERT_EQ(shown.at(x, y), b.at(x, y));
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessaly::tui
