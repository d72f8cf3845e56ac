/*
 * Runs the web server as a coroutine. It builds the router, binds the listener and accepts until
 * cancelled. Then it cancels and joins every connection and every background producer before
 * returning. `server_task` wraps it and reports a failure with one write to standard error.
 */
#include "interface/server/server.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include "common/log.h"

namespace tessaly::interface::server {

asio::awaitable<Result<void>> start_server(AppState state, ServerOptions options) {
  auto router = std::make_shared<Router>(std::move(state));
  add_routes(*router);
  // Extra routes are added after the table, so they come last in matching order.
  if (options.extra_routes) options.extra_routes(*router);
  auto executor = co_await asio::this_coro::executor;
  TLOG_INFO("tessaly::interface::server", "Starting Web Dashboard on http://{}:{}",
            options.endpoint.address().to_string(), options.endpoint.port());
  auto listener = Listener::bind(executor, options.endpoint);
  if (!listener) co_return fail(std::move(listener).error());
  // The acceptor's local endpoint is the bound one. When port 0 was asked for, it carries the port
  // the system chose.
  if (options.on_listening) options.on_listening(listener->local_endpoint());
  ExecutorFor executor_for = options.executor_for;
  // Without `executor_for`, every connection runs on the server's own executor.
  if (!executor_for) executor_for = [executor] { return asio::any_io_executor(executor); };
  TaskGroup connections;
  co_await listener->serve(router, options.connection, std::move(executor_for), connections);
  // No connection outlives the server: cancelling the server task ends them all.
  co_await asio::this_coro::reset_cancellation_state();
  connections.cancel();
  co_await connections.join();
  // Nor a producer that a handler left running.
  router->background().cancel();
  co_await router->background().join();
  co_return Result<void>{};
}

asio::awaitable<void> server_task(AppState state, ServerOptions options) {
  auto served = co_await start_server(std::move(state), std::move(options));
  if (!served) {
    const std::string line = fmt::format("Web Server Error: {}\n", served.error().message());
    // One write, so the line stays whole beside the log.
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
  }
}

}  // namespace tessaly::interface::server
