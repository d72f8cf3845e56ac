// One frame of the console from its state alone: tab bar, the selected tab's body, the help
// overlay and the status bar. Pure: reads nothing but `state`, takes no lock, waits for nothing.
#pragma once

#include "interface/tui/cells.h"
#include "interface/tui/state.h"

namespace tessaly::tui {

// Draws over the whole of `buffer`, which the caller sizes to the terminal.
void render(const ConsoleState& state, Buffer& buffer);

}  // namespace tessaly::tui
