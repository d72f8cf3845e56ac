/*
 * Runs the mission command: prints the heading, opens the local memory store, waits for the engine
 * to plan the objective, prints the plan and stores it as one memory entry. Each step that fails
 * returns its error before the later steps run, so a failed plan leaves the store untouched.
 */
#include "main/mission_command.h"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "main/output.h"
#include "memory_store/memory_store.h"
#include "mission_engine/engine.h"

namespace tessaly::cli {
namespace {

constexpr const char* kStorePath = "./tessaly_memory.db";

// The lines printed once the plan is made: the plan block with one entry per sub-task.
std::string plan_text(const mission_engine::TaskPlan& plan) {
  std::string out = "\n✓ Strategic Plan Formulated:\n";
  out += fmt::format("  Mission ID: {}\n", plan.mission_id);
  // The cast makes the priority print as a number, whatever its declared type.
  out += fmt::format("  Priority:   {}\n", static_cast<unsigned>(plan.priority));
  out += "  Subtasks:\n";
  // Entries are numbered from 1 for display; three sub-tasks print as "1.", "2.", "3.", each with
  // its task id in brackets.
  for (std::size_t i = 0; i < plan.sub_tasks.size(); ++i) {
    const auto& task = plan.sub_tasks[i];
    out += fmt::format("    {}. [{}] {}\n", i + 1, task.id, task.description);
    out += fmt::format("       Capabilities needed: {}\n",
                       mission_engine::debug_list(task.required_capabilities));
  }
  return out;
}

}  // namespace

Result<void> cmd_mission(Runtime& runtime, const std::string& name,
                         const std::optional<std::string>& params) {
  std::string head =
      fmt::format("\n=== Tessaly: Executing Intelligent Mission ===\n\n  Mission: {}\n", name);
  if (params) head += fmt::format("  Params:  {}\n", *params);
  print_out(head);

  mission_engine::MissionEngine engine(runtime.next_executor());
  auto store = memory_store::MemoryStore::with_storage_path(kStorePath);
  if (!store) {
    return fail(fmt::format("Failed to initialize memory store: {}", store.error().message()));
  }

  print_out("\n  [Thinking] Tessaly is analyzing the mission...\n");
  // Only the mission name is planned; the params are printed above but never passed to the engine.
  auto plan = runtime.block_on(engine.parse_input(name));
  if (!plan) return fail(std::move(plan.error()));
  print_out(plan_text(*plan));

  auto id = store->store(
      fmt::format("Mission Plan for {}: {}", name, mission_engine::to_pretty_json(*plan)));
  if (!id) return fail(std::move(id.error()));

  print_out(
      "\n✓ Mission stored in persistent memory (local store)\n✓ Ready for execution loop\n\n");
  return {};
}

}  // namespace tessaly::cli
