// The start command: builds every component of the node in its fixed order, prints the summary
// and ready lines, writes the example configuration on first start, and runs the chosen mode.
#pragma once

#include "common/error.h"
#include "common/runtime.h"
#include "main/cli.h"

namespace tessaly::cli {

// Runs on the calling (main) thread; the runtime's workers serve the spawned tasks.
Result<void> cmd_start(Runtime& runtime, const Start& options);

}  // namespace tessaly::cli
