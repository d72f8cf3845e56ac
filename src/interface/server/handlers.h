// The route handlers built so far, one small function each, and the node's identifier.
// Each takes its own copy of the shared state and knows nothing of the transport.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "interface/server/app_state.h"
#include "interface/server/message.h"
#include "interface/server/records.h"

namespace tessaly::interface::server {

inline constexpr std::string_view kVersion = "0.1.0";

// "tessaly-" and the host name (invalid UTF-8 replaced), or "tessaly-local"; computed anew.
std::string local_node_id();

// GET / and GET /app: "interface/index.html" under the working directory, read at every call,
// or the fixed not-found page.
asio::awaitable<Response> serve_index(AppState state, Request request);
asio::awaitable<Response> serve_app(AppState state, Request request);

// Mission and task routes.
asio::awaitable<Response> handle_agent_build(AppState state, AgentBuildRequest request);
asio::awaitable<Response> handle_inference(AppState state, InferenceRequest request);
asio::awaitable<Response> handle_workflow(AppState state, WorkflowRequest request);
asio::awaitable<Response> handle_tasks(AppState state, Request request);
asio::awaitable<Response> handle_memories(AppState state, Request request);
// Cognitive routing and model settings.
asio::awaitable<Response> handle_cognitive_status(AppState state, Request request);
asio::awaitable<Response> handle_cognitive_route(AppState state, CognitiveRouteRequest request);
asio::awaitable<Response> handle_settings_models(AppState state, Request request);
asio::awaitable<Response> handle_set_default_model(AppState state, SetDefaultModelRequest request);
asio::awaitable<Response> handle_api_models(AppState state, Request request);
// Swarm and API keys.
asio::awaitable<Response> handle_swarm_peers(AppState state, Request request);
asio::awaitable<Response> handle_swarm_discover(AppState state, Request request);
// Decodes its own body (an `AuthRegisterRequest`): a first registration needs the request's key.
asio::awaitable<Response> handle_auth_register(AppState state, Request request);
asio::awaitable<Response> handle_auth_keys(AppState state, Request request);
// Metrics, cron and credits.
asio::awaitable<Response> handle_metrics(AppState state, Request request);
asio::awaitable<Response> handle_cron(AppState state, Request request);
asio::awaitable<Response> handle_api_credits(AppState state, Request request);

// The file that POST /api/config/security rewrites ("tessaly.toml" in the working directory
// when the server runs) and the lock that keeps two rewrites from interleaving.
struct SecurityConfigFile {
  std::filesystem::path path = "tessaly.toml";
  AsyncMutex lock;
};
asio::awaitable<Response> handle_security_config(AppState state, SecurityConfigRequest request,
                                                 std::shared_ptr<SecurityConfigFile> file);
// 200 bytes of a routed answer, cut on a character boundary, then "..."; shorter ones whole.
std::string response_preview(std::string_view text);

asio::awaitable<Response> handle_health(AppState state, Request request);
asio::awaitable<Response> handle_status(AppState state, Request request);
asio::awaitable<Response> handle_system_info(AppState state, Request request);

// Whole seconds since `start_time`, 0 if the clock stands before it.
std::uint64_t uptime_seconds(const AppState& state);
// "{h}h {m}m {s}s".
std::string uptime_text(std::uint64_t seconds);

// An answer from a JSON value (members in byte order, invalid UTF-8 replaced).
Response json_answer(const nlohmann::json& value);
// An optional text as log lines show it: None, or Some("…") with debug escapes.
std::string debug_option(const std::optional<std::string>& value);

}  // namespace tessaly::interface::server
