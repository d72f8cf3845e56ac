/*
 * Turns styled spans into rows of code points and draws them into a `Buffer`: boxes, cut or
 * wrapped paragraphs, gauges, and a vertical split of an area. Every text goes through `visible`
 * before it reaches the buffer. `Buffer::put` takes a right limit and returns the columns it used,
 * and each drawing loop advances by that return. `wrap` builds rows that `draw_rows` paints from
 * row `first` on, so scrolling means choosing `first`.
 */
#include "interface/tui/widgets.h"

#include <algorithm>

namespace tessaly::tui {
namespace {

// Only U+0020 counts as a break point. Tabs are already blanks by then, since `to_row` goes
// through `visible`.
bool is_blank(char32_t cp) { return cp == U' '; }

Row to_row(const Line& line) {
  Row row;
  for (const auto& span : line) {
    for (char32_t cp : visible(span.text)) row.push_back({cp, span.style});
  }
  return row;
}

}  // namespace

std::u32string visible(std::string_view text) {
  std::u32string out = decode(text);
  for (char32_t& cp : out) {
    if (cp == U'\t') {
      cp = U' ';
    } else if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
      cp = U'\uFFFD';
    }
  }
  return out;
}

// "a\r\nb\n" gives "a", "b" and "": a trailing newline yields an empty last line, and an empty
// text yields one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back(text);
      return out;
    }
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    text.remove_prefix(nl + 1);
  }
}

void clear(Buffer& buf, Rect r) { buf.fill(r, Style{}); }

Rect draw_box(Buffer& buf, Rect r, std::string_view title, Style border, const Style* fill) {
  // A degenerate area draws nothing and returns an empty inner area at its origin.
  if (r.width <= 0 || r.height <= 0) return {r.x, r.y, 0, 0};
  if (fill != nullptr) buf.fill(r, *fill);
  Style edge = border;
  // A border with the default background takes the fill's background, so the edge matches the
  // filled inside.
  if (fill != nullptr && edge.bg == Color::kDefault) edge.bg = fill->bg;
  const int right = r.right() - 1;
  const int bottom = r.bottom() - 1;
  for (int x = r.x; x <= right; ++x) {
    buf.put(x, r.y, U'─', edge, r.right());
    buf.put(x, bottom, U'─', edge, r.right());
  }
  for (int y = r.y; y <= bottom; ++y) {
    buf.put(r.x, y, U'│', edge, r.right());
    buf.put(right, y, U'│', edge, r.right());
  }
  // The corners come last, overwriting the line glyphs already put there.
  buf.put(r.x, r.y, U'┌', edge, r.right());
  buf.put(right, r.y, U'┐', edge, r.right());
  buf.put(r.x, bottom, U'└', edge, r.right());
  buf.put(right, bottom, U'┘', edge, r.right());
  int x = r.x + 1;
  // The limit is the column of '┐', so a long title stops before the corner: with width 10 the
  // title gets columns x+1 to x+8.
  for (char32_t cp : visible(title)) x += buf.put(x, r.y, cp, edge, right);
  return {r.x + 1, r.y + 1, std::max(r.width - 2, 0), std::max(r.height - 2, 0)};
}

void draw_lines(Buffer& buf, Rect r, const std::vector<Line>& lines) {
  std::vector<Row> rows;
  rows.reserve(lines.size());
  for (const auto& line : lines) rows.push_back(to_row(line));
  draw_rows(buf, r, rows);
}

std::vector<Row> wrap(const std::vector<Line>& lines, int width) {
  std::vector<Row> rows;
  // A width of zero or less gives no rows at all, not even for empty lines.
  if (width <= 0) return rows;
  for (const auto& line : lines) {
    const Row all = to_row(line);
    std::size_t start = 0;
    // An empty line keeps an empty row, so blank lines survive the wrap.
    if (all.empty()) {
      rows.emplace_back();
      continue;
    }
    while (start < all.size()) {
      // The first glyph that would overflow the row.
      std::size_t end = start;
      int used = 0;
      while (end < all.size() && used + glyph_width(all[end].cp) <= width) {
        used += glyph_width(all[end].cp);
        ++end;
      }
      if (end == start) {
        // A glyph wider than the row: alone on its row with its marks, where it is cut away.
        ++end;
        while (end < all.size() && glyph_width(all[end].cp) == 0) ++end;
      }
      if (end >= all.size()) {
        rows.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
        break;
      }
      std::size_t cut = end;
      std::size_t next = end;
      // With width 5, "abcde  fg" ends at the blank after "e": the row is "abcde" and the next row
      // starts at "f".
      if (is_blank(all[end].cp)) {
        // The row ends at a blank: the blanks at the break are dropped.
        while (next < all.size() && is_blank(all[next].cp)) ++next;
      } else {
        // This searches back for a blank after `start`; a blank at `start` is not a break, which
        // keeps leading blanks. With width 5, "ab cdef" gives "ab " then "cdef". With no blank,
        // the word is cut at `end`.
        for (std::size_t j = end; j > start; --j) {
          if (is_blank(all[j - 1].cp) && j - 1 > start) {
            cut = j;
            next = j;
            break;
          }
        }
      }
      rows.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(start),
                        all.begin() + static_cast<std::ptrdiff_t>(cut));
      start = next;
    }
  }
  return rows;
}

void draw_rows(Buffer& buf, Rect r, const std::vector<Row>& rows, std::size_t first) {
  for (int dy = 0; dy < r.height; ++dy) {
    const std::size_t i = first + static_cast<std::size_t>(dy);
    if (i >= rows.size()) return;
    int x = r.x;
    for (const auto& c : rows[i]) {
      const int w = glyph_width(c.cp);
      // Zero-width marks never end the row; a wide glyph that would cross the right edge ends it.
      if (w > 0 && x + w > r.right()) break;
      x += buf.put(x, r.y + dy, c.cp, c.style, r.right());
    }
  }
}

void draw_gauge(Buffer& buf, Rect r, unsigned percent, Style style, std::string_view label) {
  if (r.width <= 0 || r.height <= 0) return;
  percent = std::min(percent, 100U);
  // This rounds down: width 10 at 37% fills 3 cells.
  const int filled = static_cast<int>(static_cast<long>(r.width) * percent / 100);
  const Style bar{style.bg, style.fg, style.bold};  // filled cells: the colour as background
  buf.set_style({r.x, r.y, filled, r.height}, bar);
  const std::u32string text = visible(label);
  int w = 0;
  for (char32_t cp : text) w += glyph_width(cp);
  // A label wider than the area starts at the left edge, and `put` cuts it at the right edge.
  int x = r.x + std::max((r.width - w) / 2, 0);
  const int y = r.y + r.height / 2;
  for (char32_t cp : text) {
    // Over the filled part the label takes the bar's colours reversed, so it stays readable.
    const Style s = x < r.x + filled ? Style{Color::kBlack, style.fg, style.bold} : style;
    x += buf.put(x, y, cp, s, r.right());
  }
}

std::vector<Rect> split_rows(Rect r, const std::vector<int>& heights, std::size_t flexible,
                             int min_flexible) {
  // The height given at `flexible` is ignored.
  int fixed = 0;
  for (std::size_t i = 0; i < heights.size(); ++i) {
    if (i != flexible) fixed += heights[i];
  }
  // For heights {3,0,1} with `flexible` 1 and `min_flexible` 5, a height of 20 gives 16 flexible
  // rows. A height of 6 gives 5, and the last area is then clamped to 0 rows.
  const int rest = std::max(r.height - fixed, std::min(min_flexible, r.height));
  std::vector<Rect> out;
  int y = r.y;
  for (std::size_t i = 0; i < heights.size(); ++i) {
    int h = i == flexible ? rest : heights[i];
    // Once `y` reaches the bottom, each later area is empty and placed at the bottom.
    h = std::max(std::min(h, r.bottom() - y), 0);
    out.push_back({r.x, y, r.width, h});
    y += h;
  }
  return out;
}

}  // namespace tessaly::tui
