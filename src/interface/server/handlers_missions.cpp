#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/cancellation.h"
#include "common/log.h"
#include "common/uuid.h"
#include "interface/server/handlers.h"

namespace tessaly::interface::server {

namespace {

constexpr std::string_view kTarget = "tessaly::interface::server";

}  // namespace

// The engine's mutex is held through planning (which may wait on the local model server) and
// the memory write, so plan requests run one after another and GET /tasks waits for them.
asio::awaitable<Response> handle_inference(AppState state, InferenceRequest request) {
  TLOG_INFO(kTarget, "Dashboard: Running inference for prompt: {}", request.prompt);
  auto engine = co_await state.mission_engine->lock();
  auto plan = co_await engine->parse_input(request.prompt);
  // No memory entry for a plan that nobody will receive.
  co_await stop_if_cancelled();
  if (!plan) {
    co_return json_answer({{"message", plan.error().message()}, {"status", "error"}});
  }
  // A failed write changes nothing in the answer.
  (void)state.memory_store.store(fmt::format("Mission Started: {}", request.prompt));
  engine->pending_plans().push_back(*plan);
  co_return json_answer(
      {{"plan", mission_engine::to_sorted_json(*plan)},
       {"response", fmt::format("Plan formulated and queued for execution: {} subtasks",
                                plan->sub_tasks.size())},
       {"status", "success"}});
}

asio::awaitable<Response> handle_tasks(AppState state, Request) {
  auto engine = co_await state.mission_engine->lock();
  nlohmann::json pending = nlohmann::json::array();
  for (const auto& plan : engine->pending_plans()) {
    pending.push_back({{"estimated_duration", plan.estimated_duration},
                       {"id", plan.mission_id},
                       {"objective", plan.main_objective},
                       {"priority", plan.priority},
                       {"status", "pending"},
                       {"sub_tasks", plan.sub_tasks.size()}});
  }
  const auto& history = engine->context().objective_history;
  nlohmann::json recent = nlohmann::json::array();
  for (std::size_t i = 0; i < history.size(); ++i) {
    recent.push_back({{"estimated_duration", 0},
                      {"id", fmt::format("task-rec-{}", i)},
                      {"objective", history[i]},
                      {"priority", 1},
                      {"status", "completed"},
                      {"sub_tasks", 0}});
  }
  co_return json_answer({{"pending", std::move(pending)},
                         {"pending_count", engine->pending_plans().size()},
                         {"recent", std::move(recent)},
                         {"recent_count", history.size()},
                         {"status", "success"}});
}

// Acknowledged only: nothing is created or stored.
asio::awaitable<Response> handle_agent_build(AppState, AgentBuildRequest request) {
  TLOG_INFO(kTarget, "Dashboard: Building agent '{}' in mode '{}'", request.name, request.mode);
  co_return json_answer({{"agent_id", new_uuid_v4()},
                         {"message", fmt::format("Agent {} initialized", request.name)},
                         {"status", "success"}});
}

// Acknowledged only: nothing is started.
asio::awaitable<Response> handle_workflow(AppState, WorkflowRequest request) {
  TLOG_INFO(kTarget, "Dashboard: Executing workflow {}", request.workflow_id);
  co_return json_answer({{"message", "Workflow started"}, {"status", "success"}});
}

}  // namespace tessaly::interface::server
