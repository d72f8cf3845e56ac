#include "main/run_modes.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "interface/server/server.h"
#include "main/output.h"
#include "mission_engine/desktop_node.h"

namespace tessaly::cli {
namespace {

namespace server = interface::server;

// Completes on Ctrl+C, or at once when its handler could not be installed: either way the run
// ends as if interrupted.
asio::awaitable<void> interrupt(asio::signal_set& signals, boost::system::error_code installed) {
  if (installed) co_return;
  co_await signals.async_wait(asio::use_awaitable);
}

void run_standard() {
  print_out("\n  Mode: Standard\n");
  print_out("\n✓ Tessaly ready for missions\n");
}

void run_mobile() {
  print_out("\n  Mode: Mobile Node\n");
  print_out("\n✓ Tessaly mobile node running (Not fully implemented in CLI)\n");
}

// The server inputs: handles to the shared components, a deep copy of the configuration, and
// the instant the uptime counts from.
server::AppState server_inputs(const NodeComponents& node) {
  return server::AppState{
      .mission_engine = node.mission,
      .memory_store = node.memory,
      .economic_engine = node.economy,
      .swarm_manager = node.swarm,
      .chat_history = node.chat,
      .cognitive_router = node.router,
      .cloud_node = node.server_cloud,
      .auth_manager = node.auth,
      .config = std::make_shared<const config::TessalyConfig>(node.config),
      .start_time = std::chrono::steady_clock::now(),
  };
}

// The server task on the first worker, its connections spread over all of them. It runs from
// its construction on; `ended` is the wait's second branch, and `stop` ends a task still running
// once the run is over, so that no connection outlives the components it reaches.
class ServerRun {
 public:
  ServerRun(Runtime& runtime, const asio::any_io_executor& home, server::AppState state)
      : runtime_(runtime), ended_(home, 1) {
    server::ServerOptions options;
    options.executor_for = [&runtime]() -> asio::any_io_executor {
      return runtime.next_executor();
    };
    asio::co_spawn(runtime.executor(0), server::server_task(std::move(state), std::move(options)),
                   asio::bind_cancellation_slot(
                       stop_.slot(), asio::bind_executor(home, [this](std::exception_ptr failure) {
                         ended_.try_send(boost::system::error_code{}, failure);
                       })));
  }

  // Completes when the task has ended; a failure of it is reported, not thrown.
  asio::awaitable<void> ended() {
    auto [ec, failure] = co_await ended_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    done_ = true;
    if (!failure) co_return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      print_err(fmt::format("Server task failed: {}\n", e.what()));
    } catch (...) {
      print_err("Server task failed: unknown failure\n");
    }
  }

  asio::awaitable<void> stop() {
    if (done_) co_return;
    asio::post(runtime_.executor(0), [this] { stop_.emit(asio::cancellation_type::terminal); });
    co_await ended_.async_receive(asio::as_tuple(asio::use_awaitable));
    done_ = true;
  }

 private:
  Runtime& runtime_;
  asio::cancellation_signal stop_;
  asio::experimental::channel<void(boost::system::error_code, std::exception_ptr)> ended_;
  bool done_ = false;
};

asio::awaitable<void> run_desktop(Runtime& runtime, NodeComponents& node, const Start& options) {
  using namespace asio::experimental::awaitable_operators;

  const auto home = co_await asio::this_coro::executor;
  // Caught from here on, before the lines that tell the user to press it.
  asio::signal_set signals(home);
  boost::system::error_code installed;
  signals.add(SIGINT, installed);
  print_out("\n  Mode: Desktop Node\n");
  if (options.tui) print_out("  Interface: TUI Enabled\n");
  print_out("  Interface: Web Dashboard (http://127.0.0.1:5001)\n");
  ServerRun server(runtime, home, server_inputs(node));
  mission_engine::DesktopNode desktop(node.mission, node.swarm, node.memory,
                                      std::move(node.security), std::move(node.messaging));
  print_out("\n✓ Tessaly desktop node running\n");
  print_out("  Press Ctrl+C to stop\n\n");

  // The first of the node's events ends the run; the others are cancelled with it.
  const auto ended = co_await (desktop.run() || server.ended() || interrupt(signals, installed));
  if (ended.index() == 2) print_out("\nShutting down desktop node...\n");
  co_await server.stop();
}

}  // namespace

asio::awaitable<Result<void>> run_mode(Runtime& runtime, NodeComponents node,
                                       const Start& options) {
  if (options.desktop) {
    co_await run_desktop(runtime, node, options);
  } else if (options.mobile) {
    run_mobile();
  } else {
    run_standard();
  }
  co_return Result<void>{};
}

}  // namespace tessaly::cli
