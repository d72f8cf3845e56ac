// The run modes of the start command: standard and mobile report and return; desktop serves
// HTTP on the runtime's workers and runs the node until its first event (the node's loop ending,
// the server ending, or Ctrl+C) and returns success whichever it is. Each mode takes from the
// components what it needs; the rest is dropped on return.
#pragma once

#include "common/error.h"
#include "common/runtime.h"
#include "main/cli.h"
#include "main/components.h"

namespace tessaly::cli {

// Picks the mode by the flags (desktop, then mobile, then standard) and runs it on the calling
// coroutine's executor; the server runs on `runtime`.
asio::awaitable<Result<void>> run_mode(Runtime& runtime, NodeComponents node, const Start& options);

}  // namespace tessaly::cli
