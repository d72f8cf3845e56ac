/*
 * Builds the server's route table in one fixed order. Covered routes come first, then three
 * /api/v1 routes outside the CORS layer. Routes that read JSON mark Input::kJsonBody, so
 * `body_decision` checks the content type before reading. Most of them wrap their handler in
 * `with_json` so decoding follows the key check.
 */
#include <memory>

#include "interface/server/handlers.h"
#include "interface/server/handlers_chat.h"
#include "interface/server/router.h"

namespace tessaly::interface::server {

void add_routes(Router& router) {
  // One SecurityConfigFile serves every call of the security handler. Each copy of the lambda
  // holds a reference to it, which keeps it alive as long as the route.
  auto security_file = std::make_shared<SecurityConfigFile>();
  auto security = [security_file](AppState state, SecurityConfigRequest request) {
    return handle_security_config(std::move(state), std::move(request), security_file);
  };
  // Table order: the covered routes, then the three /api/v1 routes outside the CORS layer.
  router.add(Method::kGet, "/", Cors::kCovered, serve_index);
  router.add(Method::kGet, "/app", Cors::kCovered, serve_app);
  router.add(Method::kGet, "/metrics", Cors::kCovered, handle_metrics);
  router.add(Method::kPost, "/agents/build", Cors::kCovered,
             with_json<AgentBuildRequest>(handle_agent_build), Input::kJsonBody);
  router.add(Method::kPost, "/run_inference", Cors::kCovered,
             with_json<InferenceRequest>(handle_inference), Input::kJsonBody);
  router.add(Method::kPost, "/workflow_execute", Cors::kCovered,
             with_json<WorkflowRequest>(handle_workflow), Input::kJsonBody);
  router.add(Method::kGet, "/memories", Cors::kCovered, handle_memories);
  router.add(Method::kPost, "/chat", Cors::kCovered, with_json<ChatRequest>(handle_chat),
             Input::kJsonBody);
  router.add(Method::kGet, "/chat/history", Cors::kCovered, with_history_query(handle_chat_history),
             Input::kQuery);
  // The handler keeps a pointer to the router's background group, so the router must outlive every
  // call. Producers started there are cancelled and joined when `start_server` ends.
  router.add(Method::kPost, "/chat/stream", Cors::kCovered,
             with_json<ChatStreamRequest>(
                 [producers = &router.background()](AppState s, ChatStreamRequest r) {
                   return handle_chat_stream(std::move(s), std::move(r), *producers);
                 }),
             Input::kJsonBody);
  router.add(Method::kGet, "/cognitive/status", Cors::kCovered, handle_cognitive_status);
  router.add(Method::kPost, "/cognitive/route", Cors::kCovered,
             with_json<CognitiveRouteRequest>(handle_cognitive_route), Input::kJsonBody);
  router.add(Method::kGet, "/swarm/peers", Cors::kCovered, handle_swarm_peers);
  // With Input::kNone, `body_decision` reads any body this POST sends, whatever its content type.
  router.add(Method::kPost, "/swarm/discover", Cors::kCovered, handle_swarm_discover);
  router.add(Method::kGet, "/system/info", Cors::kCovered, handle_system_info);
  router.add(Method::kGet, "/tasks", Cors::kCovered, handle_tasks);
  router.add(Method::kGet, "/cron", Cors::kCovered, handle_cron);
  router.add(Method::kGet, "/health", Cors::kCovered, handle_health);
  router.add(Method::kGet, "/status", Cors::kCovered, handle_status);
  // This handler is passed without `with_json`, so it receives the raw Request. Input::kJsonBody
  // still makes `body_decision` require a JSON content type.
  router.add(Method::kPost, "/auth/register", Cors::kCovered, handle_auth_register,
             Input::kJsonBody);
  router.add(Method::kGet, "/auth/keys", Cors::kCovered, handle_auth_keys);
  router.add(Method::kGet, "/settings/models", Cors::kCovered, handle_settings_models);
  router.add(Method::kPost, "/settings/default-model", Cors::kCovered,
             with_json<SetDefaultModelRequest>(handle_set_default_model), Input::kJsonBody);
  router.add(Method::kPost, "/api/config/security", Cors::kCovered,
             with_json<SecurityConfigRequest>(security), Input::kJsonBody);
  // It uses the same handler as /swarm/peers but sits outside CORS. The answer carries no CORS
  // headers, and OPTIONS gets 405.
  router.add(Method::kGet, "/api/v1/swarm/peers", Cors::kOutside, handle_swarm_peers);
  router.add(Method::kGet, "/api/v1/models", Cors::kOutside, handle_api_models);
  router.add(Method::kGet, "/api/v1/credits", Cors::kOutside, handle_api_credits);
}

}  // namespace tessaly::interface::server
