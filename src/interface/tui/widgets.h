// Widgets drawn into a `Buffer`: box with title, paragraph (cut or word-wrapped), list, gauge,
// clear. Text from outside reaches them as spans; `visible` makes a text safe to draw: no
// control character ever reaches the terminal (a tab becomes a blank, every other control and
// DEL shows as U+FFFD). Plain functions; whatever does not fit into its area is not drawn.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "interface/tui/cells.h"

namespace tessaly::tui {

struct Span {
  std::string text;
  Style style;
};
using Line = std::vector<Span>;

struct StyledChar {
  char32_t cp;
  Style style;
};
using Row = std::vector<StyledChar>;

// The code points of `text` as drawn: tab as a blank, C0 and C1 controls and DEL as U+FFFD.
std::u32string visible(std::string_view text);

// `text` split at "\n" and "\r\n".
std::vector<std::string_view> split_lines(std::string_view text);

// Blank cells with default colours.
void clear(Buffer& buf, Rect r);

// A single-line border around `r` in `border`, the title in the top border from the second
// column; the inside is filled with `fill` when given. Returns the inner area.
Rect draw_box(Buffer& buf, Rect r, std::string_view title, Style border,
              const Style* fill = nullptr);

// One row per line, cut at the area's right edge.
void draw_lines(Buffer& buf, Rect r, const std::vector<Line>& lines);
// The rows of `lines` broken between words at `width` columns; a word longer than a row is
// broken inside; leading blanks are kept. A glyph wider than the row takes a row of its own,
// which draws as blank.
std::vector<Row> wrap(const std::vector<Line>& lines, int width);
// Draws `rows` from `first` on, from the top of `r`.
void draw_rows(Buffer& buf, Rect r, const std::vector<Row>& rows, std::size_t first = 0);

// A bar filled from the left to `percent` (0-100) of the width in `style`'s foreground colour,
// whole cells only, with `label` centred over it.
void draw_gauge(Buffer& buf, Rect r, unsigned percent, Style style, std::string_view label);

// Splits `r` from the top: each height is fixed, except the one at `flexible`, which takes the
// rest, at least `min_flexible` rows while the area has them. Areas that do not fit are empty.
std::vector<Rect> split_rows(Rect r, const std::vector<int>& heights, std::size_t flexible,
                             int min_flexible);

}  // namespace tessaly::tui
