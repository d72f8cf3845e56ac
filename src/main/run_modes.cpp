#include "main/run_modes.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <utility>
#include <variant>

#include "main/output.h"
#include "mission_engine/desktop_node.h"

namespace tessaly::cli {
namespace {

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

asio::awaitable<void> run_desktop(NodeComponents& node, const Start& options) {
  using namespace asio::experimental::awaitable_operators;

  // Caught from here on, before the lines that tell the user to press it.
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code installed;
  signals.add(SIGINT, installed);
  print_out("\n  Mode: Desktop Node\n");
  if (options.tui) print_out("  Interface: TUI Enabled\n");
  print_out("  Interface: Web Dashboard (http://127.0.0.1:5001)\n");
  mission_engine::DesktopNode desktop(node.mission, node.swarm, node.memory,
                                      std::move(node.security), std::move(node.messaging));
  print_out("\n✓ Tessaly desktop node running\n");
  print_out("  Press Ctrl+C to stop\n\n");

  // The first of the node's events ends the run; the others are cancelled with it.
  const auto ended = co_await (desktop.run() || interrupt(signals, installed));
  if (ended.index() == 1) print_out("\nShutting down desktop node...\n");
}

}  // namespace

asio::awaitable<Result<void>> run_mode(NodeComponents node, const Start& options) {
  if (options.desktop) {
    co_await run_desktop(node, options);
  } else if (options.mobile) {
    run_mobile();
  } else {
    run_standard();
  }
  co_return Result<void>{};
}

}  // namespace tessaly::cli
