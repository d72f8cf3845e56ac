/*
 * Answers the health, status and system-info requests as JSON, and each one reports uptime
 * measured on the steady clock from the state's start time. Health needs nothing more. Status also
 * locks the mission engine to read its objective history, and system info awaits the registry
 * summary for its model count.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "interface/server/handlers.h"

namespace tessaly::interface::server {

std::uint64_t uptime_seconds(const AppState& state) {
  const auto elapsed = std::chrono::steady_clock::now() - state.start_time;
  // A negative elapsed time is clamped to 0. Otherwise the time is cut down to whole seconds.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

std::string uptime_text(std::uint64_t seconds) {
  // Hours are not wrapped into days. For example, 3725 gives "1h 2m 5s" and 90000 gives "25h 0m
  // 0s".
  return fmt::format("{}h {}m {}s", seconds / 3600, seconds % 3600 / 60, seconds % 60);
}

asio::awaitable<Response> handle_health(AppState state, Request) {
  co_return json_answer(
      {{"status", "ok"}, {"uptime_seconds", uptime_seconds(state)}, {"version", kVersion}});
}

asio::awaitable<Response> handle_status(AppState state, Request) {
  // Uptime is taken before waiting on the engine lock, so time spent waiting is not counted.
  const std::uint64_t uptime = uptime_seconds(state);
  auto engine = co_await state.mission_engine->lock();
  // `active_missions` is the size of the objective history, read while the engine lock is held.
  co_return json_answer({{"active_missions", engine->context().objective_history.size()},
                         {"node_id", local_node_id()},
                         {"status", "ok"},
                         {"uptime_seconds", uptime},
                         {"version", kVersion}});
}

asio::awaitable<Response> handle_system_info(AppState state, Request) {
  const std::uint64_t uptime = uptime_seconds(state);
  const auto summary = co_await state.cognitive_router->registry()->status_summary();
  co_return json_answer({{"memory_path", state.config->memory.path},
                         {"node_id", local_node_id()},
                         {"status", "success"},
                         {"total_models", summary.total_models},
                         {"uptime", uptime_text(uptime)},
                         {"uptime_seconds", uptime},
                         {"version", kVersion}});
}

}  // namespace tessaly::interface::server
