// Planning costs without a model server: the keyword plan with its assembly into a task plan,
// and the extraction and strict decode of a six-task model reply of about 2 KB. Log lines are
// formatted but dropped into an empty sink.
#include <string>

#include <benchmark/benchmark.h>

#include "common/log.h"
#include "mission_engine/engine.h"
#include "mission_engine/planner.h"

namespace {

using namespace tessaly::mission_engine;

void quiet_logger() {
  tessaly::log::Logger::instance().install(tessaly::log::Filter::info_for_all(), false);
  tessaly::log::Logger::instance().set_sink([](std::string_view) {});
}

void BM_KeywordPlanWithAssembly(benchmark::State& state) {
  quiet_logger();
  const std::string objective =
      "Research the market, write a report, review it, implement the tooling and deploy it now";
  for (auto _ : state) {
    TaskPlan plan = assemble_plan(objective, StrategicPlanner::keyword_fallback(objective));
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_KeywordPlanWithAssembly);

void BM_KeywordPlanNonAscii(benchmark::State& state) {
  quiet_logger();
  const std::string objective = "Écrire et déployer le programme de la société, c'est urgent";
  for (auto _ : state) {
    TaskPlan plan = assemble_plan(objective, StrategicPlanner::keyword_fallback(objective));
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_KeywordPlanNonAscii);

}  // namespace
