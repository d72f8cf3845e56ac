/*
 * Turns UTF-8 text into code points, measures each one's terminal width, and draws it into a
 * row-major grid of cells. A wide glyph takes its own cell plus an empty continuation cell to its
 * right. Every write goes through `break_wide` first, so no half of a wide glyph is ever left
 * behind. `diff` then compares two frames of the same size and writes only the changed cells,
 * moving the cursor or changing colours only when needed.
 */
#include "interface/tui/cells.h"

#include <fmt/format.h>
#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <iterator>

#include "common/utf8.h"

namespace tessaly::tui {
namespace {

// The C.UTF-8 locale, made once and never freed (it lives as long as the process).
locale_t utf8_locale() {
  // When the locale cannot be made, this holds the null locale, and `wide_width` then counts every
  // code point as one column.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

int wide_width(char32_t cp) {
  const locale_t loc = utf8_locale();
  if (loc == static_cast<locale_t>(0)) return 1;
  // `uselocale` changes only this thread's locale; the old one is put back right after the call.
  const locale_t old = uselocale(loc);
  const int w = ::wcwidth(static_cast<wchar_t>(cp));
  uselocale(old);
  if (w < 0) return 1;
  return w > 2 ? 2 : w;
}

// Writes the SGR colour number: kGreen as foreground gives 32, kDarkGrey (8) as background gives
// 40+60+0 = 100, and kDefault gives 39 or 49.
void append_color(std::string& out, Color c, bool background) {
  const int base = background ? 40 : 30;
  if (c == Color::kDefault) {
    fmt::format_to(std::back_inserter(out), "{}", base + 9);
    return;
  }
  const int n = static_cast<int>(c);
  if (n < 8) {
    fmt::format_to(std::back_inserter(out), "{}", base + n);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", base + 60 + (n - 8));
  }
}

}  // namespace

int glyph_width(char32_t cp) {
  // Printable ASCII is the common case by far; skip the locale switch for it.
  if (cp >= 0x20 && cp < 0x7f) return 1;
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return 1;
  // The basic plane from a table made once (box drawing, dashes and bullets are in every frame).
  static const std::vector<std::uint8_t> kBasicPlane = [] {
    // Filled on the first call with a code point that is neither ASCII nor a control: 65536 calls
    // to `wcwidth`, one per code point, and never again.
    std::vector<std::uint8_t> t(0x10000);
    for (char32_t c = 0; c < 0x10000; ++c) t[c] = static_cast<std::uint8_t>(wide_width(c));
    return t;
  }();
  if (cp < 0x10000) return kBasicPlane[cp];
  return wide_width(cp);
}

std::u32string decode(std::string_view text) {
  std::string repaired;
  // Once repaired the text is valid UTF-8, so each lead byte gives the sequence length and the
  // continuation reads below stay inside `text`.
  if (!utf8::is_valid(text)) {
    repaired = utf8::decode_lossy(text);
    text = repaired;
  }
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t cp = b;
    std::size_t n = 1;
    // Example: "é" is C3 A9; 0xC3 gives n = 2 and cp = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    if (b >= 0xf0) {
      n = 4;
      cp = b & 0x07U;
    } else if (b >= 0xe0) {
      n = 3;
      cp = b & 0x0fU;
    } else if (b >= 0xc0) {
      n = 2;
      cp = b & 0x1fU;
    }
    for (std::size_t k = 1; k < n; ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3fU);
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

Buffer::Buffer(int width, int height)
    : width_(width < 0 ? 0 : width),
      height_(height < 0 ? 0 : height),
      cells_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_)) {}

void Buffer::fill(Rect r, Style style) {
  for (int y = std::max(r.y, 0); y < std::min(r.bottom(), height_); ++y) {
    for (int x = std::max(r.x, 0); x < std::min(r.right(), width_); ++x) {
      break_wide(x, y);
      Cell& c = at(x, y);
      c.glyph.assign(1, ' ');
      c.style = style;
    }
  }
}

void Buffer::set_style(Rect r, Style style) {
  for (int y = std::max(r.y, 0); y < std::min(r.bottom(), height_); ++y) {
    for (int x = std::max(r.x, 0); x < std::min(r.right(), width_); ++x) at(x, y).style = style;
  }
}

// If (x, y) is a continuation, it and its left half become spaces; if (x, y) starts a wide glyph,
// its continuation becomes a space. Styles stay as they were.
void Buffer::break_wide(int x, int y) {
  Cell& c = at(x, y);
  if (c.glyph.empty() && x > 0) {
    // Assigned as a count of one: GCC 12 warns (falsely) of overlap on `= " "` here at -O2.
    at(x - 1, y).glyph.assign(1, ' ');
    c.glyph.assign(1, ' ');
  } else if (x + 1 < width_ && at(x + 1, y).glyph.empty()) {
    at(x + 1, y).glyph.assign(1, ' ');
  }
}

int Buffer::put(int x, int y, char32_t cp, Style style, int right) {
  if (y < 0 || y >= height_ || x < 0) return 0;
  if (right > width_) right = width_;
  const int w = glyph_width(cp);
  if (w == 0) {
    // A combining mark joins the glyph to its left.
    int left = x - 1;
    // After a wide glyph, the cell to the left is its continuation, so the mark goes onto the
    // glyph one cell further left.
    if (left >= 0 && left < width_ && at(left, y).glyph.empty()) --left;
    if (left >= 0 && left < width_) utf8::append_code_point(at(left, y).glyph, cp);
    return 0;
  }
  // Example: a wide glyph at x = 9 with right = 10 needs 9 + 2 > 10 columns, so nothing is written
  // and 0 is returned.
  if (x + w > right) return 0;
  break_wide(x, y);
  if (w == 2) break_wide(x + 1, y);
  Cell& c = at(x, y);
  c.glyph.clear();
  utf8::append_code_point(c.glyph, cp);
  c.style = style;
  if (w == 2) {
    Cell& rest = at(x + 1, y);
    rest.glyph.clear();
    rest.style = style;
  }
  return w;
}

int Buffer::put_text(int x, int y, std::string_view text, Style style, int right) {
  for (char32_t cp : decode(text)) {
    const int w = glyph_width(cp);
    // Writing stops at the first glyph that does not fit, so a narrower one after it is not drawn.
    // Combining marks (width 0) never stop it.
    if (w > 0 && x + w > std::min(right, width_)) break;
    x += put(x, y, cp, style, right);
  }
  return x;
}

std::string diff(const Buffer& prev, const Buffer& next) {
  std::string out;
  int cx = -1;
  int cy = -1;
  bool style_known = false;
  Style current;
  for (int y = 0; y < next.height(); ++y) {
    for (int x = 0; x < next.width(); ++x) {
      const Cell& n = next.at(x, y);
      if (n.glyph.empty()) continue;  // drawn with the glyph to its left
      const bool wide = x + 1 < next.width() && next.at(x + 1, y).glyph.empty();
      bool changed = n != prev.at(x, y);
      // An unchanged wide glyph is still redrawn when the old screen had a glyph of its own in its
      // right half.
      if (!changed && wide) changed = !prev.at(x + 1, y).glyph.empty();
      if (!changed) continue;
      if (cx != x || cy != y) fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", y + 1, x + 1);
      if (!style_known || n.style != current) {
        out += "\x1b[";
        // 22 clears bold, so every SGR sets weight, foreground and background in full.
        out += n.style.bold ? "1;" : "22;";
        append_color(out, n.style.fg, false);
        out += ';';
        append_color(out, n.style.bg, true);
        out += 'm';
        current = n.style;
        style_known = true;
      }
      out += n.glyph;
      cx = x + (wide ? 2 : 1);
      cy = y;
    }
  }
  if (style_known) out += "\x1b[0m";
  return out;
}

}  // namespace tessaly::tui
