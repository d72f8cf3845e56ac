// `tessaly start` in standard mode, from launch to exit: in an empty directory (first start,
// example file and stores created) and again with the stores and the file in place.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

void run_start(const fs::path& dir, benchmark::State& state) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::string program = TESSALY_BINARY;
  std::string command = "start";
  char* argv[] = {program.data(), command.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
    state.SkipWithError("spawn failed");
  } else {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("start failed");
  }
  posix_spawn_file_actions_destroy(&actions);
}

fs::path make_dir() {
  std::string pattern = (fs::temp_directory_path() / "tessaly-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

void BM_StartInEmptyDirectory(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = make_dir();
    state.ResumeTiming();
    run_start(dir, state);
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartInEmptyDirectory)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

void BM_StartWithExistingStores(benchmark::State& state) {
  const fs::path dir = make_dir();
  run_start(dir, state);
  for (auto _ : state) run_start(dir, state);
  fs::remove_all(dir);
}
BENCHMARK(BM_StartWithExistingStores)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace
