// `tessaly start --desktop` from launch to its ready line ("Press Ctrl+C to stop"), in an empty
// directory (first start: example file and stores created) and with the stores of an earlier
// start in place, beside the baseline: a program that opens one RocksDB directory with the
// library's default options and prints the same line. Every run is stopped with SIGINT once
// ready; that part is not timed.
//
// `BM_StartInTurns` runs the three one after another in each iteration, so that all three see
// the same machine load, and reports their medians and the ratios to the baseline; the others
// time each case alone. `cpu_ms` is the CPU time of all the process's threads up to the line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kReadyLine = "Press Ctrl+C to stop";
constexpr auto kReadyDeadline = std::chrono::seconds(20);
constexpr auto kExitDeadline = std::chrono::seconds(20);

struct Sample {
  double wall_ms = 0;
  double cpu_ms = 0;
};

// A fresh directory under the system's temporary directory, removed with its contents.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tessaly-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// CPU time of the whole process so far, threads that have ended included.
double cpu_ms_of(pid_t pid) {
  clockid_t clock{};
  timespec t{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Waits for `pid` to end, killing it when it outlives the deadline; true for a clean exit.
bool reap(pid_t pid) {
  const auto deadline = Clock::now() + kExitDeadline;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return false;
    if (Clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads `fd` until a line holding the ready text arrives; false on end of output or time-out.
bool await_ready(int fd) {
  const auto deadline = Clock::now() + kReadyDeadline;
  std::string seen;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
    if (seen.find(kReadyLine) != std::string::npos) return true;
    // Keep only what may still begin the ready text.
    if (seen.size() > kReadyLine.size()) seen.erase(0, seen.size() - kReadyLine.size());
  }
}

// Spawns `argv` in `dir`, times it to its ready line, then stops it with SIGINT.
std::optional<Sample> run_until_ready(const fs::path& dir, std::vector<std::string> argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = 0;
  const auto t0 = Clock::now();
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  const bool ready = await_ready(out[0]);
  const auto t1 = Clock::now();
  const double cpu = ready ? cpu_ms_of(pid) : 0;
  ::kill(pid, SIGINT);
  // Drained so that the shutdown lines never block on a full pipe; a program still writing at
  // the deadline is killed by `reap`.
  const auto deadline = Clock::now() + kExitDeadline;
  char sink[4096];
  for (pollfd p{out[0], POLLIN, 0}; Clock::now() < deadline;) {
    if (::poll(&p, 1, 100) < 0 ||
        ((p.revents & (POLLIN | POLLHUP)) != 0 && ::read(out[0], sink, sizeof sink) <= 0)) {
      break;
    }
  }
  ::close(out[0]);
  const bool clean = reap(pid);
  if (!ready || !clean) return std::nullopt;
  return Sample{std::chrono::duration<double, std::milli>(t1 - t0).count(), cpu};
}

// TESSALY_BENCH_BINARY names another build of the node to time, for before-and-after figures.
std::string node_binary() {
  const char* other = std::getenv("TESSALY_BENCH_BINARY");
  return other != nullptr && *other != '\0' ? other : TESSALY_BINARY;
}

std::optional<Sample> start_node(const fs::path& dir) {
  return run_until_ready(dir, {node_binary(), "start", "--desktop"});
}

std::optional<Sample> open_baseline(const fs::path& dir) {
  return run_until_ready(dir, {BASELINE_BINARY, (dir / "baseline.db").string()});
}

void record(benchmark::State& state, const std::optional<Sample>& sample,
            std::vector<double>& cpu) {
  if (!sample) {
    state.SkipWithError("the program did not reach its ready line or did not exit cleanly");
    return;
  }
  state.SetIterationTime(sample->wall_ms / 1e3);
  cpu.push_back(sample->cpu_ms);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

void BM_OneRocksDbOpen(benchmark::State& state) {
  std::vector<double> cpu;
  for (auto _ : state) {
    TempDir dir;
    record(state, open_baseline(dir.path), cpu);
  }
  state.counters["cpu_ms"] = median(cpu);
}

void BM_StartInEmptyDirectory(benchmark::State& state) {
  std::vector<double> cpu;
  for (auto _ : state) {
    TempDir dir;
    record(state, start_node(dir.path), cpu);
  }
  state.counters["cpu_ms"] = median(cpu);
}

void BM_StartWithExistingStores(benchmark::State& state) {
  TempDir dir;
  if (!start_node(dir.path)) {
    state.SkipWithError("first start failed");
    return;
  }
  std::vector<double> cpu;
  for (auto _ : state) record(state, start_node(dir.path), cpu);
  state.counters["cpu_ms"] = median(cpu);
}

void BM_StartInTurns(benchmark::State& state) {
  TempDir existing;
  if (!start_node(existing.path)) {
    state.SkipWithError("first start failed");
    return;
  }
  std::vector<double> base_wall, base_cpu, empty_wall, empty_cpu, existing_wall, existing_cpu;
  for (auto _ : state) {
    TempDir base_dir;
    TempDir empty_dir;
    const auto base = open_baseline(base_dir.path);
    const auto empty = start_node(empty_dir.path);
    const auto again = start_node(existing.path);
    if (!base || !empty || !again) {
      state.SkipWithError("a run did not reach its ready line or did not exit cleanly");
      return;
    }
    state.SetIterationTime((base->wall_ms + empty->wall_ms + again->wall_ms) / 1e3);
    base_wall.push_back(base->wall_ms);
    base_cpu.push_back(base->cpu_ms);
    empty_wall.push_back(empty->wall_ms);
    empty_cpu.push_back(empty->cpu_ms);
    existing_wall.push_back(again->wall_ms);
    existing_cpu.push_back(again->cpu_ms);
  }
  const double base = median(base_wall);
  state.counters["baseline_ms"] = base;
  state.counters["empty_ms"] = median(empty_wall);
  state.counters["existing_ms"] = median(existing_wall);
  state.counters["empty_ratio"] = median(empty_wall) / base;
  state.counters["existing_ratio"] = median(existing_wall) / base;
  state.counters["baseline_cpu_ms"] = median(base_cpu);
  state.counters["empty_cpu_ms"] = median(empty_cpu);
  state.counters["existing_cpu_ms"] = median(existing_cpu);
  state.counters["target_ms"] = 80;
}

// Iterations are fixed so that each case runs a bounded number of processes; the medians of the
// repetitions are what to read.
BENCHMARK(BM_StartInTurns)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);
BENCHMARK(BM_OneRocksDbOpen)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10)
    ->Repetitions(3)
    ->ReportAggregatesOnly();
BENCHMARK(BM_StartInEmptyDirectory)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10)
    ->Repetitions(3)
    ->ReportAggregatesOnly();
BENCHMARK(BM_StartWithExistingStores)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10)
    ->Repetitions(3)
    ->ReportAggregatesOnly();

}  // namespace
