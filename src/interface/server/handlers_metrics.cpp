#include <nlohmann/json.hpp>

#include "interface/server/handlers.h"

namespace tessaly::interface::server {

asio::awaitable<Response> handle_metrics(AppState state, Request) {
  auto engine = co_await state.mission_engine->lock();
  // The swarm and value figures are fixed; only the mission count and the identity are live.
  co_return json_answer({{"mission_count", engine->context().objective_history.size()},
                         {"node_id", local_node_id()},
                         {"roi", 1.25},
                         {"status", "success"},
                         {"swarm_size", 1},
                         {"value_generated", 450.0}});
}

// A fixed table: nothing schedules or runs these jobs.
asio::awaitable<Response> handle_cron(AppState, Request) {
  auto job = [](const char* id, const char* name, const char* next_run, const char* schedule) {
    return nlohmann::json{{"id", id},
                          {"name", name},
                          {"next_run", next_run},
                          {"schedule", schedule},
                          {"status", "active"}};
  };
  co_return json_answer(
      {{"count", 3},
       {"jobs",
        nlohmann::json::array({job("cron-1", "System Optimization", "In 4 hours", "0 0 * * *"),
                               job("cron-2", "Memory Tiering Daemon", "In 3 mins", "*/15 * * * *"),
                               job("cron-3", "Cognitive Mesh Sync", "In 2 hours", "0 */6 * * *")})},
       {"status", "success"}});
}

// Fixed figures, built under the economic engine's mutex as its other readers are.
asio::awaitable<Response> handle_api_credits(AppState state, Request) {
  auto engine = co_await state.economic_engine->lock();
  co_return json_answer({{"credits_remaining", 10000},
                         {"credits_used_today", 0},
                         {"daily_limit", 10000},
                         {"reset_at", "2026-06-13T00:00:00Z"},
                         {"status", "success"},
                         {"tier", "free"}});
}

}  // namespace tessaly::interface::server
