#include "main/run_modes.h"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "interface/server/server.h"
#include "interface/tui/console.h"
#include "main/output.h"
#include "mission_engine/desktop_node.h"

namespace tessaly::cli {
namespace {

namespace server = interface::server;

// Completes on Ctrl+C, or on the termination and hang-up signals that a service manager or a
// closed terminal sends, or at once when a handler could not be installed: either way the run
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
      : worker_(runtime.executor(0)),
        stop_(std::make_shared<asio::cancellation_signal>()),
        end_(std::make_shared<End>(home)) {
    server::ServerOptions options;
    options.executor_for = [&runtime]() -> asio::any_io_executor {
      return runtime.next_executor();
    };
    asio::co_spawn(
        worker_, server::server_task(std::move(state), std::move(options)),
        asio::bind_cancellation_slot(
            stop_->slot(), asio::bind_executor(
                               home, [stop = stop_, end = end_](const std::exception_ptr& failure) {
                                 end->failure = failure;
                                 end->wake.cancel();
                               })));
  }

  // Completes when the task has ended, with the text of its failure if it failed (reported
  // by the caller once the terminal is its own again, never thrown).
  asio::awaitable<std::optional<std::string>> ended() {
    if (!end_->failure) co_await end_->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!end_->failure || !*end_->failure) co_return std::nullopt;  // cancelled, or a clean end
    try {
      std::rethrow_exception(*end_->failure);
    } catch (const std::exception& e) {
      co_return std::string(e.what());
    } catch (...) {
      co_return std::string("unknown failure");
    }
  }

  asio::awaitable<void> stop() {
    if (end_->failure) co_return;
    // The signal is the task's, so it is emitted on the task's worker. The task may end on its
    // own meanwhile, and this run go before the emit runs: the emit holds the signal.
    asio::post(worker_, [stop = stop_] { stop->emit(asio::cancellation_type::terminal); });
    while (!end_->failure) co_await end_->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  // Set on the home executor once the task has ended.
  struct End {
    explicit End(const asio::any_io_executor& home)
        : wake(home, asio::steady_timer::time_point::max()) {}
    // The task's failure, or none; unset while it runs.
    std::optional<std::exception_ptr> failure;
    // Never expires: the end cancels its waits. (Not a channel: once a waiting receive has been
    // cancelled, Boost 1.81's buffered channel fails every later try_send, and the end is lost.)
    asio::steady_timer wake;
  };

  Runtime::Executor worker_;
  // Both live as long as the task's completion too; the signal also as long as the emit.
  std::shared_ptr<asio::cancellation_signal> stop_;
  std::shared_ptr<End> end_;
};

asio::awaitable<void> run_desktop(Runtime& runtime, NodeComponents& node, const Start& options) {
  using namespace asio::experimental::awaitable_operators;

  const auto home = co_await asio::this_coro::executor;
  // Caught from here on, before the lines that tell the user to press it.
  asio::signal_set signals(home);
  boost::system::error_code installed;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (!installed) signals.add(signal, installed);
  }
  print_out("\n  Mode: Desktop Node\n");
  if (options.tui) print_out("  Interface: TUI Enabled\n");
  print_out("  Interface: Web Dashboard (http://127.0.0.1:5001)\n");
  ServerRun server(runtime, home, server_inputs(node));
  mission_engine::DesktopNode desktop(node.mission, node.swarm, node.memory,
                                      std::move(node.security), std::move(node.messaging));
  print_out("\n✓ Tessaly desktop node running\n");

  // The first of the node's events ends the run; the others are cancelled with it. A cancelled
  // console has restored the terminal before the wait returns, so every closing text below
  // lands on the normal screen.
  std::optional<std::string> server_failure;
  if (!options.tui) {
    print_out("  Press Ctrl+C to stop\n\n");
    auto ended = co_await (desktop.run() || server.ended() || interrupt(signals, installed));
    if (ended.index() == 1) server_failure = std::move(std::get<1>(ended));
    if (ended.index() == 2) print_out("\nShutting down desktop node...\n");
  } else {
    tui::DesktopTui console(node.mission, node.memory, node.swarm, node.economy, node.router,
                            node.chat, node.auth);
    auto ended = co_await (console.run() || server.ended() || interrupt(signals, installed));
    if (ended.index() == 0 && !std::get<0>(ended)) {
      print_err(fmt::format("Error running TUI: {}\n", std::get<0>(ended).error().message()));
    }
    if (ended.index() == 1) server_failure = std::move(std::get<1>(ended));
    if (ended.index() == 2) print_out("\nShutting down...\n");
  }
  if (server_failure) print_err(fmt::format("Server task failed: {}\n", *server_failure));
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
