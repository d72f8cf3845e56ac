/*
 * Replays terminal output on a `Buffer` so tests can read back what a frame drew. `apply` decodes
 * the bytes into code points and keeps a cursor and a current style. It handles the escape
 * sequences it knows: cursor position, colours and bold, full clear, and the mode switches that
 * change no cell. Every other code point goes to the buffer at the cursor. `row_text` and
 * `find_in_row` then read the resulting cells by column.
 */
#include "screen_reader.h"

#include <string>
#include <vector>

namespace tessaly::tui::testing {
namespace {

// `base` is 30 for foreground or 40 for background. `base + 9` is the default colour,
// `base..base+7` map to colours 0..7, and the bright range maps to 8..15. For example, 92 with
// base 30 gives 92 - 30 - 60 + 8 = 10.
Color color_of(int code, int base) {
  if (code == base + 9) return Color::kDefault;
  if (code >= base && code < base + 8) return static_cast<Color>(code - base);
  return static_cast<Color>(code - base - 60 + 8);
}

}  // namespace

bool apply(Buffer& screen, std::string_view bytes) {
  int x = 0;
  int y = 0;
  Style style;
  const std::u32string cps = decode(bytes);
  for (std::size_t i = 0; i < cps.size();) {
    if (cps[i] == 0x1b) {
      // A lone ESC, or ESC followed by anything but `[`, is refused rather than drawn.
      if (i + 1 >= cps.size() || cps[i + 1] != U'[') return false;
      std::size_t j = i + 2;
      std::string params;
      // Parameter and intermediate bytes run up to the first byte in 0x40..0x7e, which ends the
      // sequence. Running out of input before it is a refusal.
      while (j < cps.size() && !(cps[j] >= 0x40 && cps[j] <= 0x7e)) {
        params.push_back(static_cast<char>(cps[j]));
        ++j;
      }
      if (j >= cps.size()) return false;
      const char final_byte = static_cast<char>(cps[j]);
      std::vector<int> values;
      // Private-mode parameters such as `?25` are not split into numbers, so `values` stays empty
      // for them and for bare sequences.
      if (!params.empty() && params[0] != '?') {
        std::size_t p = 0;
        // Splits on `;`, so "12;5" yields {12, 5}. The last field is the one whose `find` returns
        // npos.
        while (p <= params.size()) {
          const auto q = params.find(';', p);
          values.push_back(std::stoi(params.substr(p, q - p)));
          if (q == std::string::npos) break;
          p = q + 1;
        }
      }
      if (final_byte == 'H') {
        // Only the two-argument form is accepted, and 1-based rows and columns become 0-based:
        // "3;7" puts the cursor at x 6, y 2.
        if (values.size() != 2) return false;
        y = values[0] - 1;
        x = values[1] - 1;
      } else if (final_byte == 'm') {
        for (int v : values) {
          if (v == 0) {
            style = Style{};
          } else if (v == 1) {
            style.bold = true;
          } else if (v == 22) {
            style.bold = false;
          } else if ((v >= 30 && v <= 39) || (v >= 90 && v <= 97)) {
            style.fg = color_of(v, 30);
          } else if ((v >= 40 && v <= 49) || (v >= 100 && v <= 107)) {
            style.bg = color_of(v, 40);
          } else {
            return false;
          }
        }
      } else if (final_byte == 'J') {
        // Only "2" (whole screen) is accepted. The clear swaps in a blank buffer of the same size
        // rather than blanking cells one by one.
        if (values != std::vector<int>{2}) return false;
        screen = Buffer(screen.width(), screen.height());
      } else if (final_byte == 'l' || final_byte == 'h') {
        // private modes (cursor visibility) change no cell
      } else {
        return false;
      }
      // Resumes after the final byte of the sequence.
      i = j + 1;
      continue;
    }
    const char32_t cp = cps[i++];
    // Zero-width code points, such as combining marks, are handed to `put` at the current cursor,
    // and the cursor does not move.
    if (glyph_width(cp) == 0) {
      screen.put(x, y, cp, style, screen.width());
      continue;
    }
    // The cursor advances by the column count `put` returns, so a wide glyph moves it past its
    // continuation cell.
    x += screen.put(x, y, cp, style, screen.width());
  }
  return true;
}

std::string row_text(const Buffer& b, int y) {
  std::string out;
  // Cells with an empty glyph string add nothing, so a wide glyph appears once.
  for (int x = 0; x < b.width(); ++x) out += b.at(x, y).glyph;
  return out;
}

int find_in_row(const Buffer& b, int y, std::string_view text) {
  // Columns, not bytes: walk the cells and compare from each start.
  for (int x = 0; x < b.width(); ++x) {
    std::string s;
    // Gathers whole cell glyphs from column `x` until there are at least as many bytes as `text`.
    for (int k = x; k < b.width() && s.size() < text.size(); ++k) s += b.at(k, y).glyph;
    // The non-empty check stops a match from starting on an empty cell. Such a cell would repeat
    // the match of the next column and report a column one too far left.
    if (s.compare(0, text.size(), text) == 0 && !b.at(x, y).glyph.empty()) return x;
  }
  return -1;
}

}  // namespace tessaly::tui::testing
