// The HTTP server alone, for load tools: `start_server` with the production routes on a runtime
// of WORKERS workers, each accepted connection on the next worker, as the desktop node serves.
// The state holds the components the served routes reach, on stores in a temporary directory.
//
//   bench_interface_server_serve PORT WORKERS MAX_SECONDS
//
// Prints "listening on PORT" once bound; ends on SIGINT or SIGTERM, or after MAX_SECONDS.
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "common/log.h"
#include "common/runtime.h"
#include "interface/server/server.h"

namespace {

namespace asio = boost::asio;
namespace server = tessaly::interface::server;
namespace fs = std::filesystem;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT WORKERS MAX_SECONDS\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const auto workers = static_cast<std::size_t>(std::atoi(argv[2]));
  const int max_seconds = std::atoi(argv[3]);
  tessaly::log::Logger::instance().install(tessaly::log::Filter::nothing(), false);

  std::string dir_template = (fs::temp_directory_path() / "tessaly-serve-XXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr) return 1;
  const fs::path dir = dir_template;
  int status = 0;
  {
    tessaly::Runtime runtime(workers);
    auto memory =
        tessaly::memory_store::MemoryStore::with_storage_path((dir / "memory.db").string());
    auto auth = tessaly::auth::AuthManager::open(dir / "auth_keys.db", false);
    if (!memory || !auth) {
      std::fprintf(stderr, "stores did not open\n");
      fs::remove_all(dir);
      return 1;
    }
    auto config = std::make_shared<tessaly::config::TessalyConfig>();
    server::AppState state{
        .mission_engine = std::make_shared<tessaly::mission_engine::SharedMissionEngine>(
            tessaly::mission_engine::MissionEngine(runtime.executor(0))),
        .memory_store = *memory,
        .economic_engine = nullptr,
        .swarm_manager = nullptr,
        .chat_history = nullptr,
        .cognitive_router = std::make_shared<tessaly::cognitive_mesh::CognitiveRouter>(
            std::make_shared<tessaly::cognitive_mesh::ModelRegistry>()),
        .cloud_node = nullptr,
        .auth_manager = *auth,
        .config = config,
        .start_time = std::chrono::steady_clock::now(),
    };

    server::ServerOptions options;
    options.endpoint = {asio::ip::make_address_v4("127.0.0.1"), port};
    options.executor_for = [&runtime]() -> asio::any_io_executor {
      return runtime.next_executor();
    };
    options.on_listening = [](const asio::ip::tcp::endpoint& e) {
      std::printf("listening on %u\n", static_cast<unsigned>(e.port()));
      std::fflush(stdout);
    };
    asio::cancellation_signal stop;
    std::promise<bool> served;
    asio::co_spawn(
        runtime.executor(0), server::start_server(std::move(state), options),
        asio::bind_cancellation_slot(
            stop.slot(), [&served](std::exception_ptr failure, tessaly::Result<void> result) {
              served.set_value(!failure && result.has_value());
            }));
    auto ended = served.get_future();

    // The main thread waits for a signal, the time bound, or the server ending by itself.
    asio::io_context waiting;
    asio::signal_set signals(waiting, SIGINT, SIGTERM);
    asio::steady_timer bound(waiting, std::chrono::seconds(max_seconds));
    signals.async_wait([&](const boost::system::error_code&, int) { waiting.stop(); });
    bound.async_wait([&](const boost::system::error_code&) { waiting.stop(); });
    while (!waiting.stopped() &&
           ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      waiting.run_for(std::chrono::milliseconds(100));
    }
    asio::post(runtime.executor(0), [&stop] { stop.emit(asio::cancellation_type::terminal); });
    if (!ended.get()) status = 1;
  }
  fs::remove_all(dir);
  return status;
}
