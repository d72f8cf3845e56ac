/*
 * Draws one frame of the console into a cell buffer from `ConsoleState` alone. The screen is split
 * into tab bar, body and status bar, and the body is drawn by the function for the selected tab.
 * Each tab builds styled `Line`s and hands them to the widget helpers: `draw_box` frames a part
 * and returns its inner rect, which `draw_lines`, `draw_rows` or `draw_gauge` then fill. Lists are
 * cut to what their box can show before anything is formatted, so a long history costs nothing per
 * frame. The help overlay goes over the body, and the status bar is drawn after it.
 */
#include "interface/tui/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/utf8.h"
#include "interface/tui/widgets.h"

namespace tessaly::tui {
namespace {

// Default style, used for the plain boxes and list text.
constexpr Style kPlain{};
// A foreground colour, optionally bold, on the default background.
constexpr Style fg(Color c, bool bold = false) { return Style{c, Color::kDefault, bold}; }

// Indexed by `state.selected_tab`, in the same order as the cases in `render`.
constexpr std::array<std::string_view, 5> kTabTitles = {" Chat ", " Swarm ", " Mesh ", " Econ ",
                                                        " Log "};
// Only the newest 25 chat messages are wrapped and considered for display; older ones can never be
// scrolled to.
constexpr std::size_t kShownEntries = 25;
// Limit passed to `utf8::cut` for each chat message before it is wrapped.
constexpr std::size_t kTextBudget = 200;

// Drawn one per line in the help box; entry 0 is styled as the title.
constexpr std::array<std::string_view, 16> kHelpLines = {
    " Tessaly Desktop Console ",
    "",
    "  Navigation:",
    "    1-5         Switch tabs",
    "    Tab/←/→     Next/prev tab",
    "    F1          Toggle help",
    "    q           Quit",
    "",
    "  Chat:",
    "    Enter       Send message",
    "    PgUp/PgDn   Scroll",
    "    /help       Show commands",
    "",
    "  Swarm:",
    "    Ctrl+D      Discover peers",
    "",
};

// A text of several lines as list or paragraph lines, each in `style`, the first after `head`.
void append_text_lines(std::vector<Line>& out, Line head, std::string_view text, Style style) {
  // `head` is moved into the first line only; every later line of the text starts empty, so a
  // sender label appears once per message.
  bool first = true;
  for (std::string_view piece : split_lines(text)) {
    Line line = first ? std::move(head) : Line{};
    line.push_back({std::string(piece), style});
    out.push_back(std::move(line));
    first = false;
  }
}

// One text may split into several lines, so the result can have more lines than `texts`.
std::vector<Line> list_items(const std::vector<std::string>& texts, Style style) {
  std::vector<Line> lines;
  for (const auto& t : texts) append_text_lines(lines, {}, t, style);
  return lines;
}

// Only as many items as the area can show are formatted: long lists cost nothing per frame.
template <typename Rows, typename Format>
std::vector<std::string> first_items(const Rows& rows, Rect area, Format format) {
  std::vector<std::string> items;
  for (const auto& row : rows) {
    // A negative height counts as zero, so nothing is formatted. For example, with 100 peers and a
    // height of 5, only 5 strings are built.
    if (items.size() >= static_cast<std::size_t>(std::max(area.height, 0))) break;
    items.push_back(format(row));
  }
  return items;
}

void draw_tab_bar(const ConsoleState& state, Buffer& buf, Rect r) {
  const Style bar{Color::kDefault, Color::kDarkGrey, false};
  // The whole bar is filled first so that space after the last title keeps the bar colour.
  buf.fill(r, bar);
  int x = r.x;
  for (std::size_t i = 0; i < kTabTitles.size(); ++i) {
    // `put_text` returns the next column, and each call is bounded by `r.right()`. Each title is
    // padded with a space on both sides, with a `│` between tabs but none after the last.
    x = buf.put_text(x, r.y, " ", bar, r.right());
    // The selected tab is black on cyan and bold; the others are grey on dark grey.
    const Style title = i == state.selected_tab ? Style{Color::kBlack, Color::kCyan, true}
                                                : Style{Color::kGrey, Color::kDarkGrey, false};
    x = buf.put_text(x, r.y, kTabTitles[i], title, r.right());
    x = buf.put_text(x, r.y, " ", bar, r.right());
    if (i + 1 < kTabTitles.size()) x = buf.put_text(x, r.y, "│", bar, r.right());
  }
}

void draw_status_bar(const ConsoleState& state, Buffer& buf, Rect r) {
  const Style bar{Color::kWhite, Color::kDarkGrey, false};
  buf.fill(r, bar);
  // `status_text` is inserted at the front of the fixed key hints.
  draw_lines(buf, r,
             {{{fmt::format(" {} | F1:Help | 1-5:Tabs | Enter:Send | q:Quit | Ctrl+D:Discover ",
                            state.status_text),
                bar}}});
}

// Matches only these exact sender names; anyone else is plain white.
Style sender_style(std::string_view sender) {
  if (sender == "You") return fg(Color::kGreen, true);
  if (sender == "System") return fg(Color::kYellow);
  if (sender == "Tessaly") return fg(Color::kCyan, true);
  return fg(Color::kWhite);
}

void draw_chat(const ConsoleState& state, Buffer& buf, Rect body) {
  // `parts[0]` is the messages box and `parts[1]` the input box.
  const auto parts = split_rows(body, {0, 3}, 0, 3);
  const Rect inner = draw_box(buf, parts[0], " Tessaly Chat ", fg(Color::kCyan));
  std::vector<Line> lines;
  const auto& all = state.chat_lines;
  // For example, 30 messages give `first` = 5, so messages 5 to 29 are shown.
  const std::size_t first = all.size() > kShownEntries ? all.size() - kShownEntries : 0;
  for (std::size_t i = first; i < all.size(); ++i) {
    std::string text(utf8::cut(all[i].text, kTextBudget));
    // The ellipsis marks only messages that `utf8::cut` actually shortened. Comparing byte sizes
    // works because the cut text is a prefix of the original.
    if (text.size() < all[i].text.size()) text += "...";
    append_text_lines(lines, {{all[i].sender + ": ", sender_style(all[i].sender)}}, text,
                      fg(Color::kWhite));
  }
  // Rows are wrapped to the inner width, so the scroll offset below counts screen rows, not
  // messages.
  const auto rows = wrap(lines, inner.width);
  // Everything fits: from the top. Too tall: the window ending `scroll_offset` rows above the
  // newest row, so new lines stay in sight.
  std::size_t start = 0;
  const auto height = static_cast<std::size_t>(inner.height);
  if (rows.size() > height) {
    const std::size_t max_offset = rows.size() - height;
    // Clamping here keeps the window inside the rows. For example, with 50 rows and a height of
    // 20, `max_offset` is 30. A `scroll_offset` of 100 becomes 30 and gives start 0, while 5 gives
    // start 25 and shows rows 25 to 44.
    const std::size_t offset =
        static_cast<std::size_t>(std::min<std::uint64_t>(state.scroll_offset, max_offset));
    start = rows.size() - height - offset;
  }
  draw_rows(buf, inner, rows, start);

  const Rect input = draw_box(buf, parts[1], " Message ", fg(Color::kGreen));
  // With an empty input line, a grey placeholder is shown instead of a cursor.
  if (state.input_line.empty()) {
    draw_lines(buf, input, {{{" Type your message... ", fg(Color::kDarkGrey)}}});
  } else {
    // The `▎` glyph after the text stands for the cursor at the end of the line.
    draw_lines(buf, input, {{{fmt::format(" {}▎", state.input_line), fg(Color::kWhite)}}});
  }
}

// Substring tests run in this order; a status matching none of them is marked "I".
std::string_view peer_mark(std::string_view status) {
  if (status.find("Online") != std::string_view::npos) return "O";
  if (status.find("Offline") != std::string_view::npos) return "X";
  if (status.find("Busy") != std::string_view::npos) return "B";
  return "I";
}

void draw_swarm(const ConsoleState& state, Buffer& buf, Rect body) {
  // The three parts are the overview, the actions line and the peer list.
  const auto parts = split_rows(body, {4, 3, 0}, 2, 3);
  const auto& c = state.swarm_cache;
  Rect inner = draw_box(buf, parts[0], " Swarm Overview ", fg(Color::kMagenta));
  std::vector<Line> overview;
  overview.push_back({{fmt::format("  Known Peers: {}", c.known_peer_count), fg(Color::kCyan)}});
  append_text_lines(overview, {}, fmt::format("  Swarm State: {}", c.swarm_state_text),
                    fg(Color::kGreen));
  draw_lines(buf, inner, overview);
  inner = draw_box(buf, parts[1], " Actions ", kPlain);
  draw_lines(buf, inner, {{{"  Ctrl+D: Discover peers on LAN | Auto-refresh every 2s", kPlain}}});
  inner = draw_box(buf, parts[2], " Connected Peers ", kPlain);
  const auto items = first_items(c.peer_rows, inner, [](const auto& row) {
    // Columns follow `SwarmCache::peer_rows`: 0 name, 1 type, 2 status (mapped to a one-letter
    // mark), 3 capabilities.
    return fmt::format(" [{}] {} | Type: {} | Caps: {}", peer_mark(row[2]), row[0], row[1], row[3]);
  });
  draw_lines(buf, inner, list_items(items, kPlain));
}

void draw_mesh(const ConsoleState& state, Buffer& buf, Rect body) {
  // The three parts are the status, the routing note and the model registry list.
  const auto parts = split_rows(body, {4, 3, 0}, 2, 3);
  const auto& c = state.mesh_cache;
  Rect inner = draw_box(buf, parts[0], " Mesh Status ", fg(Color::kCyan));
  draw_lines(
      buf, inner,
      {{{fmt::format("  Cognitive Mesh — {} models", c.model_count), fg(Color::kCyan, true)}},
       {{fmt::format("  {}", c.registry_summary), fg(Color::kWhite)}}});
  inner = draw_box(buf, parts[1], " Routing ", kPlain);
  draw_lines(
      buf, inner,
      {{{"  Models auto-routed by capability: General | Reasoning | Coding | Creative", kPlain}}});
  inner = draw_box(buf, parts[2], " Model Registry ", kPlain);
  const auto items = first_items(c.model_rows, inner, [](const auto& row) {
    // Columns follow `MeshCache::model_rows`: display name, status, requests text, latency text.
    return fmt::format("  {} | {} | {} | {}", row[0], row[1], row[2], row[3]);
  });
  draw_lines(buf, inner, list_items(items, kPlain));
}

void draw_econ(const ConsoleState& state, Buffer& buf, Rect body) {
  // The four parts are the totals, the allocation gauge, the allocations list and the revenue
  // line.
  const auto parts = split_rows(body, {5, 3, 0, 3}, 2, 3);
  const auto& c = state.econ_cache;
  Rect inner = draw_box(buf, parts[0], " Economic Engine ", fg(Color::kGreen));
  draw_lines(
      buf, inner,
      {{{fmt::format("  Credits: {:.2f} generated | {:.2f} spent | {:.2f} available",
                     c.credits_generated, c.credits_spent, c.credits_available),
         fg(Color::kCyan)}},
       {{fmt::format("  ROI Tracker: {} projects | Avg ROI: {:.1f}%", c.roi_projects, c.avg_roi),
         fg(Color::kGreen)}},
       {{fmt::format("  Active Allocations: {}", c.active_allocations), fg(Color::kYellow)}}});
  inner = draw_box(buf, parts[1], " Resource Allocation ", kPlain);
  // The gauge and its label never go past 100%.
  const unsigned percent = std::min<unsigned>(c.allocation_percent, 100);
  draw_gauge(buf, inner, percent, fg(Color::kCyan), fmt::format("{}% used", percent));
  inner = draw_box(buf, parts[2], " Active Allocations ", kPlain);
  const auto items = first_items(c.allocations, inner, [](const auto& a) {
    // Each allocation is a name with its ROI already scaled to a percent.
    return fmt::format("  {} — ROI: {:.1f}%", a.first, a.second);
  });
  draw_lines(buf, inner, list_items(items, kPlain));
  inner = draw_box(buf, parts[3], " Revenue ", kPlain);
  draw_lines(buf, inner,
             {{{fmt::format("  Micro-revenue: {:.2f} | Costs: {:.2f} | Net: {:.2f}",
                            c.micro_revenue, c.costs, c.net),
                kPlain}}});
}

void draw_log(const ConsoleState& state, Buffer& buf, Rect body) {
  const Rect inner = draw_box(buf, body, " Activity Log ", fg(Color::kYellow));
  std::vector<std::string> items;
  items.reserve(state.activities.size());
  // Walks from the back, so the newest activity is at the top.
  for (auto it = state.activities.rbegin(); it != state.activities.rend(); ++it) {
    // Only what the box can hold is built: a long history costs nothing per frame.
    if (items.size() >= static_cast<std::size_t>(inner.height)) break;
    items.push_back(fmt::format("  {}", *it));
  }
  draw_lines(buf, inner, list_items(items, kPlain));
}

void draw_help(Buffer& buf, Rect screen) {
  // The box is at most 50×18, shrinking to the screen, and centred. For example, on an 80×24
  // screen it is `{15, 3, 50, 18}`.
  const int w = std::min(50, screen.width);
  const int h = std::min(18, screen.height);
  const Rect r{(screen.width - w) / 2, (screen.height - h) / 2, w, h};
  // The area under the box is cleared first so body text doesn't show through it.
  clear(buf, r);
  const Style fill{Color::kDefault, Color::kDarkGrey, false};
  const Rect inner =
      draw_box(buf, r, " Help ", Style{Color::kYellow, Color::kDarkGrey, false}, &fill);
  std::vector<Line> lines;
  for (std::size_t i = 0; i < kHelpLines.size(); ++i) {
    // Only the first help line (the title) is cyan and bold; the rest use the box's dark grey
    // fill.
    const Style s = i == 0 ? Style{Color::kCyan, Color::kDarkGrey, true} : fill;
    lines.push_back({{std::string(kHelpLines[i]), s}});
  }
  draw_lines(buf, inner, lines);
}

}  // namespace

void render(const ConsoleState& state, Buffer& buffer) {
  const Rect screen = buffer.area();
  // The whole buffer is cleared first, so nothing from an earlier frame remains where a tab draws
  // less.
  clear(buffer, screen);
  const auto rows = split_rows(screen, {1, 0, 1}, 1, 3);
  draw_tab_bar(state, buffer, rows[0]);
  // Tab 4 and any out-of-range index both draw the log.
  switch (state.selected_tab) {
    case 0:
      draw_chat(state, buffer, rows[1]);
      break;
    case 1:
      draw_swarm(state, buffer, rows[1]);
      break;
    case 2:
      draw_mesh(state, buffer, rows[1]);
      break;
    case 3:
      draw_econ(state, buffer, rows[1]);
      break;
    default:
      draw_log(state, buffer, rows[1]);
      break;
  }
  if (state.show_help) draw_help(buffer, screen);
  // Drawn after the help overlay so the key hints stay visible even when a small screen makes the
  // overlay reach the last row.
  draw_status_bar(state, buffer, rows[2]);
}

}  // namespace tessaly::tui
