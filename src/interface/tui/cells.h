// The drawing surface: a grid of cells, each one glyph with its colours and weight, and the diff
// writer that turns the change from one frame to the next into terminal output. Glyph widths
// follow wcwidth under a C.UTF-8 locale, so a wide glyph (the emoji of the activity lines, CJK)
// takes two cells; the second is a continuation that holds nothing of its own.
// Plain values; not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::tui {

// The terminal's standard colours by number; kDefault is the terminal's own.
enum class Color : std::uint8_t {
  kBlack = 0,
  kGreen = 2,
  kYellow = 3,
  kMagenta = 5,
  kCyan = 6,
  kGrey = 7,
  kDarkGrey = 8,
  kWhite = 15,
  kDefault = 255,
};

struct Style {
  Color fg = Color::kDefault;
  Color bg = Color::kDefault;
  bool bold = false;
  friend bool operator==(const Style&, const Style&) = default;
};

struct Cell {
  std::string glyph = " ";  // empty: the right half of the wide glyph to its left
  Style style;
  friend bool operator==(const Cell&, const Cell&) = default;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int right() const { return x + width; }
  int bottom() const { return y + height; }
};

// Columns that code point `cp` takes: 0 (combining), 1 or 2. Controls count 1; callers draw
// them as U+FFFD.
int glyph_width(char32_t cp);

class Buffer {
 public:
  Buffer() = default;
  Buffer(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  Rect area() const { return {0, 0, width_, height_}; }
  const Cell& at(int x, int y) const { return cells_[index(x, y)]; }
  Cell& at(int x, int y) { return cells_[index(x, y)]; }

  // Blank cells with `style` over `r` (clipped to the buffer).
  void fill(Rect r, Style style);
  // Sets the style of every cell of `r`, keeping the glyphs.
  void set_style(Rect r, Style style);
  // Writes one code point at (x, y) unless it would cross `right` (exclusive) or the buffer's
  // edge; combining marks join the glyph to their left. Returns the columns used.
  int put(int x, int y, char32_t cp, Style style, int right);
  // Writes `text` (UTF-8, expected valid and free of controls) from (x, y), stopping at
  // `right`; returns the column after the last glyph written.
  int put_text(int x, int y, std::string_view text, Style style, int right);

 private:
  std::size_t index(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
           static_cast<std::size_t>(x);
  }
  // Clears the wide glyph that cell (x, y) is part of, so that nothing half of one remains.
  void break_wide(int x, int y);

  int width_ = 0;
  int height_ = 0;
  std::vector<Cell> cells_;
};

// The bytes that turn a screen showing `prev` into one showing `next` (same size): cursor moves,
// colour changes and the glyphs of the cells that differ, nothing for equal frames. Starts from
// an unknown cursor position and ends with the colours reset when it set any.
std::string diff(const Buffer& prev, const Buffer& next);

// Decodes UTF-8 text into code points (invalid bytes as U+FFFD).
std::u32string decode(std::string_view text);

}  // namespace tessaly::tui
