// A small interpreter of the output the diff writer emits (cursor moves, colours, clears and
// glyphs), for checking that applying a frame's bytes reproduces it.
#pragma once

#include <string_view>

#include "interface/tui/cells.h"

namespace tessaly::tui::testing {

// Applies `bytes` to `screen`; false on a sequence the writer never emits.
bool apply(Buffer& screen, std::string_view bytes);

// The glyphs of row `y`, continuation cells left out.
std::string row_text(const Buffer& b, int y);
// Where `text` starts on row `y` (columns), or -1.
int find_in_row(const Buffer& b, int y, std::string_view text);

}  // namespace tessaly::tui::testing
