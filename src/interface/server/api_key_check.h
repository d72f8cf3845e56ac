// The API-key check that guards the routes when `auth.enabled` is true. Open without a key:
// GET and HEAD of "/", "/app" and "/health", and POST /auth/register while no key is configured
// or stored (so the first key can be made). A refusal is a JSON answer: 401 for a missing or
// unknown key, 403 for a disabled key, 429 with "retry-after" for an exceeded limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "interface/server/app_state.h"
#include "interface/server/message.h"

namespace tessaly::interface::server {

// Nothing when the request may go on; otherwise its refusal. Not called for preflights.
asio::awaitable<std::optional<Response>> check_api_key(const AppState& state,
                                                       const Request& request);

}  // namespace tessaly::interface::server
