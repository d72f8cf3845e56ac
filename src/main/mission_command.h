// The `mission` command: plans one objective offline with a mission engine of its own and keeps
// the plan, as pretty JSON, in one entry of the memory store at "./tessaly_memory.db". Reads no
// configuration and contacts no running node.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "common/runtime.h"

namespace tessaly::cli {

// Runs the command on the calling (main) thread, waiting on `runtime` for the asynchronous
// steps. Prints its lines on standard output; an error is for the caller to report.
Result<void> cmd_mission(Runtime& runtime, const std::string& name,
                         const std::optional<std::string>& params);

}  // namespace tessaly::cli
