// Runs another program as a child process (never a fork of the test itself) and collects what
// it writes, so that tests can check behaviour that needs a second process.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tessaly::testing {

struct ChildResult {
  int exit_code = -1;  // -1 when the child was killed by a signal or ran past its time
  std::string output;  // standard output and standard error, interleaved
};

// Starts `program` with `args`, waits at most `timeout` for it to end (then kills it).
ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace tessaly::testing
