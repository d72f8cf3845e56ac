// Logger costs: an event the filter drops, and a line formatted and written to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/log.h"

namespace {

using tessaly::log::Filter;
using tessaly::log::Logger;

void BM_DroppedByLevel(benchmark::State& state) {
  // Every target filtered at info, so the debug event below is dropped on its level.
  Logger::instance().install(Filter::info_for_all(), false);
  for (auto _ : state) {
    TLOG_DEBUG("tessaly::cloud_node", "dropped {}", 42);
  }
}
BENCHMARK(BM_DroppedByLevel);

void BM_DroppedByTarget(benchmark::State& state) {
  // Only the named config target is let through at debug and the rest at warn, so an info event on
  // another target is dropped on its target.
  Logger::instance().install(*Filter::parse("tessaly::config=debug,warn"), false);
  for (auto _ : state) {
    TLOG_INFO("tessaly::cloud_node", "dropped {}", 42);
  }
}
BENCHMARK(BM_DroppedByTarget);

void BM_WrittenToDevNull(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY);
  Logger::instance().install(Filter::info_for_all(), true);
  // Each formatted line goes to /dev/null; DoNotOptimize keeps the write from being dropped.
  Logger::instance().set_sink([fd](std::string_view line) {
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  });
  for (auto _ : state) {
    TLOG_INFO("tessaly::cloud_node", "Sending request to {} (attempt {})", "local", 1);
  }
  // Cleared before the descriptor is closed, since the sink captures it.
  Logger::instance().set_sink({});
  ::close(fd);
}
BENCHMARK(BM_WrittenToDevNull)->Threads(1)->Threads(8);

}  // namespace
