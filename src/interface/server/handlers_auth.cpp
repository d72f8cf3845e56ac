/*
 * Handles API key registration and listing. Registration decodes its own JSON body, refuses while
 * auth is disabled, then asks the auth manager to register a key, passing the request's x-api-key
 * value if present. When that succeeds without a key, the request is checked like any
 * authenticated request before a key is generated. Listing shows each stored key with only a
 * preview of its secret. Manager failures become 200 answers with status error.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/time_text.h"
#include "interface/server/api_key_check.h"
#include "interface/server/decode.h"
#include "interface/server/handlers.h"

namespace tessaly::interface::server {

asio::awaitable<Response> handle_auth_register(AppState state, Request request) {
  auto body = decode_json<AuthRegisterRequest>(request);
  // The body is decoded before the auth switch is read, so a malformed body is rejected even while
  // auth is disabled.
  if (!body) co_return std::move(body).error();
  if (!state.config->auth.enabled) {
    co_return json_answer({{"message", "Auth is disabled. Enable in config: auth.enabled = true"},
                           {"status", "error"}});
  }
  const auth::Tier tier = auth::tier_from_request(body->tier);
  std::optional<std::string> presented;
  if (const std::string* k = request.header("x-api-key")) presented = *k;
  Result<std::optional<auth::ApiKey>> key =
      state.auth_manager->register_key(body->name, tier, presented, state.config->auth);
  // A success holding no key takes the checked path; an error result skips it and becomes the
  // failure answer below.
  if (key && !*key) {
    // Let in while no key existed, it lost the first key to a registration at the same time:
    // it is checked as any registration after that one.
    if (auto refused = co_await check_api_key(state, request)) co_return std::move(*refused);
    key = state.auth_manager->generate_key(body->name, tier);
  }
  if (!key) {
    co_return json_answer(
        {{"message", fmt::format("Failed to generate key: {}", key.error().message())},
         {"status", "error"}});
  }
  const auth::ApiKey& made = **key;
  // The one answer that shows the whole key.
  co_return json_answer({{"created_at", format_rfc3339_offset(made.created_at)},
                         {"key", made.key},
                         {"name", made.name},
                         {"status", "success"},
                         {"tier", std::string(auth::to_text(made.tier))}});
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
    // Only a preview of each key is shown, plus an ellipsis.
    listed.push_back({{"created_at", format_rfc3339_offset(k.created_at)},
                      {"enabled", k.enabled},
                      {"key", auth::key_preview(k.key) + "..."},
                      {"name", k.name},
                      {"tier", std::string(auth::to_text(k.tier))}});
  }
  // The count covers every listed key, disabled ones included.
  co_return json_answer(
      {{"count", keys->size()}, {"keys", std::move(listed)}, {"status", "success"}});
}

}  // namespace tessaly::interface::server
