// The process entry: runtime, logging, command-line parse, dispatch and the exit status
// (0 success, 1 a command failed, 2 usage error).
#pragma once

namespace tessaly::cli {

int run_main(int argc, char** argv);

}  // namespace tessaly::cli
