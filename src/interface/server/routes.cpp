#include "interface/server/handlers.h"
#include "interface/server/handlers_chat.h"
#include "interface/server/router.h"

namespace tessaly::interface::server {

void add_routes(Router& router) {
  // Table order; routes whose handlers are not built yet are absent and answer 404.
  router.add(Method::kGet, "/", Cors::kCovered, serve_index);
  router.add(Method::kGet, "/app", Cors::kCovered, serve_app);
  router.add(Method::kPost, "/chat", Cors::kCovered, with_json<ChatRequest>(handle_chat),
             Input::kJsonBody);
  router.add(Method::kGet, "/chat/history", Cors::kCovered, with_history_query(handle_chat_history),
             Input::kQuery);
  router.add(Method::kPost, "/chat/stream", Cors::kCovered,
             with_json<ChatStreamRequest>(
                 [producers = &router.background()](AppState s, ChatStreamRequest r) {
                   return handle_chat_stream(std::move(s), std::move(r), *producers);
                 }),
             Input::kJsonBody);
  router.add(Method::kGet, "/system/info", Cors::kCovered, handle_system_info);
  router.add(Method::kGet, "/health", Cors::kCovered, handle_health);
  router.add(Method::kGet, "/status", Cors::kCovered, handle_status);
}

}  // namespace tessaly::interface::server
