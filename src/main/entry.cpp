#include "main/entry.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/overloaded.h"
#include "common/runtime.h"
#include "main/cli.h"
#include "main/commands.h"
#include "main/mission_command.h"
#include "main/output.h"
#include "main/start.h"

namespace tessaly::cli {
namespace {

Result<void> dispatch(const Cli& cli, Runtime& runtime) {
  return std::visit(
      Overloaded{
          [&runtime](const Start& s) { return cmd_start(runtime, s); },
          [](const Status&) -> Result<void> {
            print_out(status_text());
            return {};
          },
          [&runtime](const Mission& m) { return cmd_mission(runtime, m.name, m.params); },
          [](const Memory& m) -> Result<void> {
            print_out(memory_text(m.action));
            return {};
          },
          [](const Swarm& s) -> Result<void> {
            print_out(swarm_text(s.action));
            return {};
          },
      },
      cli.command);
}

// A thousand open streams hold about two thousand descriptors (each its connection and its model
// call), above the common soft limit of 1,024; the hard limit is as far as the process may go.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    const int err = errno;
    TLOG_DEBUG("tessaly", "Could not read the open-file limit: {}", os_error_text(err));
    return;
  }
  if (limit.rlim_cur == limit.rlim_max) return;
  const rlim_t from = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    const int err = errno;
    TLOG_DEBUG("tessaly", "Could not raise the open-file limit from {} to {}: {}", from,
               limit.rlim_max, os_error_text(err));
  }
}

}  // namespace

int run_main(int argc, char** argv) {
  // Plain output lines and log lines keep their order when standard output is a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 1;
  }

  log::install_from_environment();
  raise_open_file_limit();
  const std::vector<std::string> args(argv, argv + argc);
  auto outcome = parse(args);
  if (const auto* exit = std::get_if<Exit>(&outcome)) {
    exit->to_stderr ? print_err(exit->text) : print_out(exit->text);
    return exit->status;
  }
  Result<void> result;
  try {
    result = dispatch(std::get<Cli>(outcome), *runtime);
  } catch (const std::exception& e) {
    // A library exception that got this far still ends in a report and status 1, not an abort.
    result = fail(e.what());
  }
  if (!result) {
    print_err("Error: " + result.error().report() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace tessaly::cli
