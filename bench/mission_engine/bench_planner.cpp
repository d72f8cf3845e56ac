// Planning costs without a model server: the keyword plan with its assembly into a task plan,
// and the extraction and strict decode of a six-task model reply of about 2 KB. Log lines are
// formatted but dropped into an empty sink.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "common/log.h"
#include "mission_engine/engine.h"
#include "mission_engine/ollama_reply.h"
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

// A fenced six-task answer of about 2 KB, as a small model writes it.
std::string six_task_answer() {
  std::string body = "Here is the plan:\n```json\n{\n  \"tasks\": [\n";
  for (int i = 0; i < 6; ++i) {
    body += fmt::format(
        "    {{\n      \"description\": \"Step {} of the mission: gather the sources, compare "
        "them and write down the findings for the team before the weekly review\",\n      "
        "\"required_capabilities\": "
        "[\"web_search\", \"text_generation\", \"data_analysis\"],\n      "
        "\"estimated_duration\": {},\n      \"priority\": {},\n      \"dependencies\": "
        "[{}]\n    }}{}\n",
        i + 1, 300 + 60 * i, 1 + i % 5, i == 0 ? "" : std::to_string(i - 1), i == 5 ? "" : ",");
  }
  body += "  ]\n}\n```\n";
  return body;
}

void BM_ExtractAndDecodeSixTasks(benchmark::State& state) {
  const std::string answer = six_task_answer();
  for (auto _ : state) {
    auto tasks = read_decomposition(answer, "0a1b2c3d");
    if (!tasks || tasks->size() != 6) state.SkipWithError("the answer did not decode");
    benchmark::DoNotOptimize(tasks);
  }
  state.counters["bytes"] = static_cast<double>(answer.size());
}
BENCHMARK(BM_ExtractAndDecodeSixTasks);

}  // namespace
