#include "interface/server/api_key_check.h"

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tessaly::interface::server {

namespace {

bool open_without_key(std::string_view method, std::string_view path) {
  if (method == "GET" || method == "HEAD")
    return path == "/" || path == "/app" || path == "/health";
  return false;
}

// The first key can be registered only while there is none at all. A store that cannot be
// listed counts as holding keys: the route then stays closed.
bool registration_open(const AppState& state) {
  if (!state.config->auth.api_keys.empty()) return false;
  if (!state.auth_manager) return false;
  auto keys = state.auth_manager->list_keys();
  return keys && keys->empty();
}

Response refusal(int status, std::string_view message) {
  nlohmann::json body{{"message", message}, {"status", "error"}};
  return json_response(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The limits roll over a minute; a client that waits that long finds its oldest use expired.
constexpr std::string_view kRetryAfterSeconds = "60";

}  // namespace

asio::awaitable<std::optional<Response>> check_api_key(const AppState& state,
                                                       const Request& request) {
  const std::string_view path = request.path();
  if (open_without_key(request.method, path)) co_return std::nullopt;
  if (request.method == "POST" && path == "/auth/register" && registration_open(state)) {
    co_return std::nullopt;
  }
  std::optional<std::string> presented;
  if (const std::string* key = request.header("x-api-key")) presented = *key;
  if (!state.auth_manager) co_return refusal(401, "Invalid API key");
  switch (co_await state.auth_manager->check_request(std::move(presented), state.config->auth)) {
    case auth::Decision::kAllowed:
      co_return std::nullopt;
    case auth::Decision::kNoKey:
      co_return refusal(401, "Missing API key");
    case auth::Decision::kNoSuchKey:
      co_return refusal(401, "Invalid API key");
    case auth::Decision::kKeyDisabled:
      co_return refusal(403, "API key disabled");
    case auth::Decision::kRateLimited: {
      Response r = refusal(429, "Rate limit exceeded");
      r.set_header("retry-after", std::string(kRetryAfterSeconds));
      co_return r;
    }
  }
  co_return refusal(401, "Invalid API key");
}

}  // namespace tessaly::interface::server
