// The route handlers built so far, one small function each, and the node's identifier.
// Each takes its own copy of the shared state and knows nothing of the transport.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "interface/server/app_state.h"
#include "interface/server/message.h"

namespace tessaly::interface::server {

inline constexpr std::string_view kVersion = "0.1.0";

// "tessaly-" and the host name (invalid UTF-8 replaced), or "tessaly-local"; computed anew.
std::string local_node_id();

// GET / and GET /app: "interface/index.html" under the working directory, read at every call,
// or the fixed not-found page.
asio::awaitable<Response> serve_index(AppState state, Request request);
asio::awaitable<Response> serve_app(AppState state, Request request);

asio::awaitable<Response> handle_health(AppState state, Request request);
asio::awaitable<Response> handle_status(AppState state, Request request);
asio::awaitable<Response> handle_system_info(AppState state, Request request);

// Whole seconds since `start_time`, 0 if the clock stands before it.
std::uint64_t uptime_seconds(const AppState& state);
// "{h}h {m}m {s}s".
std::string uptime_text(std::uint64_t seconds);

// An answer from a JSON value (members in byte order, invalid UTF-8 replaced).
Response json_answer(const nlohmann::json& value);

}  // namespace tessaly::interface::server
