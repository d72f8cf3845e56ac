// The HTTP server: `start_server` assembles the routes, logs its start line, binds and serves;
// `server_task` is what the start command spawns in desktop mode.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>

#include "common/error.h"
#include "interface/server/app_state.h"
#include "interface/server/connection.h"
#include "interface/server/listener.h"

namespace tessaly::interface::server {

struct ServerOptions {
  // Production always listens on 127.0.0.1:5001; tests bind port 0.
  asio::ip::tcp::endpoint endpoint{asio::ip::make_address_v4("127.0.0.1"), 5001};
  ConnectionOptions connection;
  // The executor of each accepted connection; the server's own executor when unset.
  ExecutorFor executor_for;
  // Called once the socket is bound, with its address.
  std::function<void(const asio::ip::tcp::endpoint&)> on_listening;
  // Extra routes registered after the table (tests).
  std::function<void(Router&)> extra_routes;
};

// Returns with the bind error, or once the task was cancelled and every connection has ended.
asio::awaitable<Result<void>> start_server(AppState state, ServerOptions options = {});

// Awaits `start_server`; on error writes "Web Server Error: {}" and a line break to standard
// error. Ends normally either way.
asio::awaitable<void> server_task(AppState state, ServerOptions options = {});

}  // namespace tessaly::interface::server
