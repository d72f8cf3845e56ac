// Runs a program as a child process with its output captured, for end-to-end tests. Every wait
// is bounded; a child still running when its handle is dropped is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessaly::testing {

struct ProcessOptions {
  std::filesystem::path cwd;                              // empty: the test's own
  std::map<std::string, std::optional<std::string>> env;  // nullopt removes a variable
  std::chrono::milliseconds timeout{30'000};
};

struct ProcessResult {
  int exit_status = -1;  // -1 when it ended by a signal or was killed
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

class Process {
 public:
  // Starts `program` with `args` (not including the program itself).
  Process(const std::filesystem::path& program, const std::vector<std::string>& args,
          const ProcessOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void send_signal(int sig) const;
  // Reads output until `fragment` appears on standard output or the time runs out.
  bool wait_for_output(const std::string& fragment, std::chrono::milliseconds timeout);
  // Waits for the end (killing the child when `timeout` passes) and returns what it wrote.
  ProcessResult wait(std::chrono::milliseconds timeout);

 private:
  bool pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  ProcessResult result_;
  bool done_ = false;
};

// Starts, waits and returns the result in one call.
ProcessResult run_process(const std::filesystem::path& program,
                          const std::vector<std::string>& args, const ProcessOptions& options = {});

}  // namespace tessaly::testing
