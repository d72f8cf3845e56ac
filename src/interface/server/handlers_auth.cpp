#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/time_text.h"
#include "interface/server/handlers.h"

namespace tessaly::interface::server {

asio::awaitable<Response> handle_auth_register(AppState state, AuthRegisterRequest request) {
  if (!state.config->auth.enabled) {
    co_return json_answer({{"message", "Auth is disabled. Enable in config: auth.enabled = true"},
                           {"status", "error"}});
  }
  auto key = state.auth_manager->generate_key(request.name, auth::tier_from_request(request.tier));
  if (!key) {
    co_return json_answer(
        {{"message", fmt::format("Failed to generate key: {}", key.error().message())},
         {"status", "error"}});
  }
  // The one answer that shows the whole key.
  co_return json_answer({{"created_at", format_rfc3339_offset(key->created_at)},
                         {"key", key->key},
                         {"name", key->name},
                         {"status", "success"},
                         {"tier", std::string(auth::to_text(key->tier))}});
}

asio::awaitable<Response> handle_auth_keys(AppState state, Request) {
  if (!state.config->auth.enabled) {
    co_return json_answer({{"message", "Auth is disabled"}, {"status", "error"}});
  }
  auto keys = state.auth_manager->list_keys();
  if (!keys) {
    co_return json_answer(
        {{"message", fmt::format("Failed to list keys: {}", keys.error().message())},
         {"status", "error"}});
  }
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& k : *keys) {
    listed.push_back({{"created_at", format_rfc3339_offset(k.created_at)},
                      {"enabled", k.enabled},
                      {"key", auth::key_preview(k.key) + "..."},
                      {"name", k.name},
                      {"tier", std::string(auth::to_text(k.tier))}});
  }
  co_return json_answer(
      {{"count", keys->size()}, {"keys", std::move(listed)}, {"status", "success"}});
}

}  // namespace tessaly::interface::server
