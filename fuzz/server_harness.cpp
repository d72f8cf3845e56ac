/*
 * Builds a router with API keys required over stores in a temporary directory, once per process,
 * and serves one in-memory connection per `serve_bytes` call. Every coroutine, from the connection
 * itself to the event producers the stream route spawns, runs on the fixture's single
 * `io_context`, and runs only while `serve_bytes` polls it. The `producers` count is shared
 * between the stream route and `serve_bytes`: it says whether any spawned producer is still
 * unfinished. The pipe's input is closed only once a poll finds nothing ready, so the server reads
 * every byte before it sees the end of its input.
 */
#include "server_harness.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>

#include "check.h"
#include "interface/server/connection.h"
#include "interface/server/router.h"

namespace tessaly::fuzz {
namespace {

namespace asio = boost::asio;
using namespace interface::server;

// The most events the stream route sends: past the channel's capacity, so producers wait.
constexpr std::size_t kMaxEvents = 3 * kEventChannelCapacity;

// The value as a JSON string, or JSON null when absent, so the echo shows an absent field apart
// from an empty one.
nlohmann::json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Built once per process: stores in a temporary directory, removed at exit.
struct Fixture {
  asio::io_context io{1};
  std::filesystem::path dir;
  std::shared_ptr<Router> router;
  // Raised by the events route before it spawns a producer and lowered in that producer's
  // completion handler; `serve_bytes` reports an ended connection only when this is zero.
  std::size_t producers = 0;  // event producers still running

  Fixture() {
    std::string templ = (std::filesystem::temp_directory_path() / "tessaly-fuzz-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place inside `templ`'s buffer, so afterwards `templ`
    // names the directory it created.
    FUZZ_CHECK(mkdtemp(templ.data()) != nullptr);
    dir = templ;
    auto memory = memory_store::MemoryStore::with_storage_path((dir / "memory.db").string());
    FUZZ_CHECK(memory.has_value());
    auto cfg = std::make_shared<config::TessalyConfig>();
    cfg->auth.enabled = true;
    cfg->auth.api_keys = {std::string(kApiKey)};
    auto auth = auth::AuthManager::open(dir / "auth_keys.db", true);
    FUZZ_CHECK(auth.has_value());
    AppState state{nullptr, *memory, nullptr, nullptr, nullptr, nullptr, nullptr, *auth, cfg, {}};
    state.mission_engine = std::make_shared<mission_engine::SharedMissionEngine>(
        mission_engine::MissionEngine(io.get_executor()));
    state.cognitive_router = std::make_shared<cognitive_mesh::CognitiveRouter>(
        std::make_shared<cognitive_mesh::ModelRegistry>());
    state.start_time = std::chrono::steady_clock::now();
    router = std::make_shared<Router>(state);
    add_routes(*router);
    add_fuzz_routes(*router);
  }
  ~Fixture() {
    std::error_code ignored;
    router.reset();
    std::filesystem::remove_all(dir, ignored);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  void add_fuzz_routes(Router& r) {
    r.add(Method::kPost, "/fuzz/echo", Cors::kCovered,
          with_json<ChatRequest>([](AppState, ChatRequest c) -> asio::awaitable<Response> {
            nlohmann::json j{{"message", c.message},
                             {"session_id", opt(c.session_id)},
                             {"model", opt(c.model)},
                             {"task_type", opt(c.task_type)}};
            co_return json_response(
                200, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
          }),
          Input::kJsonBody);
    r.add(Method::kGet, "/fuzz/history", Cors::kCovered,
          with_history_query([](AppState, ChatHistoryQuery q) -> asio::awaitable<Response> {
            nlohmann::json j{{"session_id", q.session_id}, {"limit", q.limit}};
            co_return json_response(200, j.dump());
          }),
          Input::kQuery);
    // "?N": N events (at most kMaxEvents), then the end.
    r.add(Method::kGet, "/fuzz/events", Cors::kCovered,
          [this](AppState, Request request) -> asio::awaitable<Response> {
            std::size_t count = 0;
            const std::string_view q = request.query();
            // A query without leading digits, or one that overflows, leaves `count` at 0, giving a
            // stream with only its end. For example "7" gives seven events and "999" is cut to
            // kMaxEvents.
            std::from_chars(q.data(), q.data() + q.size(), count);
            count = std::min(count, kMaxEvents);
            auto channel = std::make_shared<EventChannel>(co_await asio::this_coro::executor,
                                                          kEventChannelCapacity);
            // Counted before the spawn, so no poll can find zero producers while this one is still
            // queued.
            ++producers;
            asio::co_spawn(channel->get_executor(), produce(channel, count),
                           [this](std::exception_ptr e) {
                             FUZZ_CHECK(!e);
                             --producers;
                           });
            Response response;
            response.headers = {{"content-type", "text/event-stream"}};
            response.body = EventStream{channel};
            co_return response;
          });
  }

  // Each event is "data: i\n\n". A send error stops the loop with no end marker; otherwise an
  // empty string follows the last event.
  static asio::awaitable<void> produce(std::shared_ptr<EventChannel> channel, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto [ec] = co_await channel->async_send({}, fmt::format("data: {}\n\n", i),
                                               asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
    (void)co_await channel->async_send({}, std::string(), asio::as_tuple(asio::use_awaitable));
  }
};

Fixture& fixture() {
  // Built on the first call and destroyed at exit, which removes the temporary directory.
  static Fixture f;
  return f;
}

}  // namespace

Served serve_bytes(std::string_view input, std::size_t read_size) {
  Fixture& f = fixture();
  // An earlier call's polling may have left the context stopped once its work ran out; restart
  // lets poll run handlers again.
  f.io.restart();
  auto pipe = std::make_shared<MemoryPipe>(f.io.get_executor());
  pipe->set_read_size(read_size);
  pipe->append(input);
  bool done = false;
  asio::co_spawn(f.io, serve_connection(MemoryStream(pipe), f.router, ConnectionOptions{}),
                 [&done](std::exception_ptr e) {
                   FUZZ_CHECK(!e);
                   done = true;
                 });
  bool input_closed = false;
  // Bounded: a connection that still waits once its input has ended and nothing runs hangs.
  for (int round = 0; round < 1'000'000; ++round) {
    if (f.io.poll() != 0) continue;
    if (done && f.producers == 0) break;
    if (input_closed) break;
    pipe->close_input();
    input_closed = true;
  }
  // For reading a reproducer's answer.
  if (std::getenv("TESSALY_FUZZ_DUMP") != nullptr) {
    std::fwrite(pipe->output().data(), 1, pipe->output().size(), stderr);
  }
  // The output is returned even when the connection did not end.
  return {pipe->output(), done && f.producers == 0};
}

}  // namespace tessaly::fuzz
