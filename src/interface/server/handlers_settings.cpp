/*
 * Serves the model settings endpoints as JSON. Two of them list registry models, reached through
 * the cognitive router: one lists every entry with its counters and display names for
 * capabilities, the other lists only available entries with JSON capability names. The third
 * checks a model id against the full registry list before passing it to the cloud node. Both
 * listing handlers build their capability arrays with one helper that is given the naming function
 * to use.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "interface/server/handlers.h"

namespace tessaly::interface::server {

namespace {

constexpr std::string_view kTarget = "tessaly::interface::server";

// Name is any callable that turns one capability into something std::string can be built from. The
// result is always a JSON array, and it is empty when `capabilities` is empty.
template <typename Name>
nlohmann::json capability_names(const std::vector<cognitive_mesh::ModelCapability>& capabilities,
                                Name name) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto c : capabilities) out.push_back(std::string(name(c)));
  return out;
}

}  // namespace

asio::awaitable<Response> handle_settings_models(AppState state, Request) {
  const auto& registry = state.cognitive_router->registry();
  // The summary and the entry list come from two separate awaits, so nothing shown ties
  // `total_models` to the length of `models`.
  const cognitive_mesh::RegistryStatus summary = co_await registry->status_summary();
  const std::vector<cognitive_mesh::ModelEntry> entries = co_await registry->list_all();
  nlohmann::json models = nlohmann::json::array();
  for (const auto& e : entries) {
    models.push_back(
        {{"avg_latency_ms", e.avg_latency_ms},
         {"capabilities",
          capability_names(e.capabilities, [](auto c) { return cognitive_mesh::display_name(c); })},
         {"display_name", e.display_name},
         {"endpoint", e.endpoint_name},
         {"failure_count", e.failure_count},
         {"id", e.id},
         {"request_count", e.request_count},
         {"status", std::string(cognitive_mesh::display_name(e.status))}});
  }
  // The endpoint name is fixed, whatever the configuration names.
  co_return json_answer({{"available_models", summary.available_models},
                         {"default_endpoint", "default"},
                         {"models", std::move(models)},
                         {"status", "success"},
                         {"total_models", summary.total_models}});
}

// Changes only the server's own endpoint client, in memory; routing never sees it.
asio::awaitable<Response> handle_set_default_model(AppState state, SetDefaultModelRequest request) {
  TLOG_INFO(kTarget, "Setting default model to: {}", request.model_id);
  const std::vector<cognitive_mesh::ModelEntry> entries =
      co_await state.cognitive_router->registry()->list_all();
  bool found = false;
  // Once `found` is true it stays true, so duplicate ids in the registry make no difference.
  for (const auto& e : entries) found = found || e.id == request.model_id;
  // An unknown id gets an error answer, and the cloud node is never called.
  if (!found) {
    co_return json_answer(
        {{"message", fmt::format("Model '{}' not found in registry", request.model_id)},
         {"status", "error"}});
  }
  // Reached only for an id that appears in `list_all`, the same full list that
  // `handle_settings_models` reports.
  co_await state.cloud_node->set_default_model(request.model_id);
  co_return json_answer({{"default_model", request.model_id}, {"status", "success"}});
}

asio::awaitable<Response> handle_api_models(AppState state, Request) {
  const std::vector<cognitive_mesh::ModelEntry> entries =
      co_await state.cognitive_router->registry()->list_available();
  nlohmann::json models = nlohmann::json::array();
  for (const auto& e : entries) {
    // `available` is written as true for every entry because each one came from `list_available`.
    models.push_back(
        {{"available", true},
         {"capabilities",
          capability_names(e.capabilities, [](auto c) { return cognitive_mesh::json_name(c); })},
         {"endpoint", e.endpoint_name},
         {"name", e.id}});
  }
  // Here `total_models` counts only the available entries returned above. In
  // `handle_settings_models` it is taken from the registry summary instead.
  co_return json_answer(
      {{"models", std::move(models)}, {"status", "success"}, {"total_models", entries.size()}});
}

}  // namespace tessaly::interface::server
