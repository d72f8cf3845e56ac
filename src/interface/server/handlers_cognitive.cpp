/*
 * Serves the cognitive status and route requests. Status gathers the router's status, then every
 * cloud endpoint's health, and turns each health record into a JSON object. Routing sends the
 * prompt to the named model when one is given, otherwise routes it by task type with general as
 * the default. It answers with the routing details and a shortened preview of the reply.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/time_text.h"
#include "common/utf8.h"
#include "interface/server/handlers.h"

namespace tessaly::interface::server {

namespace {

constexpr std::string_view kTarget = "tessaly::interface::server";
// A byte budget, not a character count; the cut may stop short of it to land on a character
// boundary.
constexpr std::size_t kPreviewBytes = 200;

nlohmann::json health_json(const cloud_node::EndpointHealth& health) {
  return {{"available", health.available},
          {"last_check", format_rfc3339(health.last_check)},
          {"latency_ms", health.latency_ms ? nlohmann::json(*health.latency_ms) : nullptr},
          {"models", health.models},
          {"name", health.name}};
}

}  // namespace

std::string response_preview(std::string_view text) {
  // Text of exactly 200 bytes comes back whole without dots; 201 ASCII bytes become 200 bytes plus
  // "...".
  if (text.size() <= kPreviewBytes) return std::string(text);
  std::string out(utf8::cut(text, kPreviewBytes));
  out += "...";
  return out;
}

// The probes run one after another under the server client's configuration read lock, so a
// default-model change waits for them.
asio::awaitable<Response> handle_cognitive_status(AppState state, Request) {
  TLOG_INFO(kTarget, "Cognitive status request");
  const cognitive_mesh::RouterStatus router = co_await state.cognitive_router->status();
  const std::vector<cloud_node::EndpointHealth> health = co_await state.cloud_node->check_health();
  nlohmann::json endpoints = nlohmann::json::array();
  for (const auto& h : health) endpoints.push_back(health_json(h));
  // mesh_healthy is true in every answer, whatever the endpoint probes reported.
  co_return json_answer({{"cloud_endpoints", std::move(endpoints)},
                         {"mesh_healthy", true},
                         {"router", nlohmann::json(router)},
                         {"status", "success"}});
}

asio::awaitable<Response> handle_cognitive_route(AppState state, CognitiveRouteRequest request) {
  TLOG_INFO(kTarget, "Cognitive route request: model={}, task_type={}",
            debug_option(request.model_id), debug_option(request.task_type));
  // Starts as an empty failure; one of the branches below always replaces it.
  Result<cognitive_mesh::RoutingResult> routed = fail("");
  if (request.model_id) {
    routed = co_await state.cognitive_router->route_to_model(std::move(*request.model_id),
                                                             std::move(request.prompt));
  } else {
    std::string task_type = request.task_type.value_or("general");
    routed =
        co_await state.cognitive_router->route(std::move(request.prompt), std::move(task_type));
  }
  if (!routed) {
    co_return json_answer({{"message", fmt::format("Routing failed: {}", routed.error().message())},
                           {"status", "error"}});
  }
  const auto& r = *routed;
  // An absent latency or response becomes null; a present response is shortened by
  // response_preview.
  co_return json_answer(
      {{"capability", r.capability},
       {"endpoint_name", r.endpoint_name},
       {"fallback", r.fallback_used},
       {"latency_ms", r.latency_ms ? nlohmann::json(*r.latency_ms) : nullptr},
       {"model_id", r.model_id},
       {"response_preview", r.response ? nlohmann::json(response_preview(*r.response)) : nullptr},
       {"status", "success"},
       {"task_type", r.task_type}});
}

}  // namespace tessaly::interface::server
