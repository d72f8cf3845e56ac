// Route figures through the real server on 127.0.0.1 (port 0) over HTTP/1.1 keep-alive:
// - GET /memories with 10,000 stored entries (target: 50 ms or less per request), beside the
//   store's own read of all entries;
// - GET /health p99 latency at 1,000 requests a second while 8 POST /run_inference requests
//   wait on a slow local model (target: within 2x of the idle p99 measured in the same run).
// The slow model is a planner back end that waits until the run ends, so the engine's mutex is
// held and the other seven plan requests queue on it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/runtime.h"
#include "common/time_text.h"
#include "common/uuid.h"
#include "interface/server/server.h"
#include "memory_store/memory_store.h"
#include "mission_engine/brain.h"
#include "support/temp_dir.h"

namespace {

using namespace tessaly;
using namespace tessaly::interface::server;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Waits on `timer` until it is cancelled, then fails so that the keyword planner answers.
class SlowBrain : public mission_engine::Brain {
 public:
  explicit SlowBrain(std::shared_ptr<asio::steady_timer> timer) : timer_(std::move(timer)) {}
  asio::awaitable<Result<std::vector<mission_engine::SubTask>>> decompose_mission(
      std::string) const override {
    boost::system::error_code ec;
    co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return fail("no local model");
  }
  asio::awaitable<Result<std::string>> think(std::string) const override {
    co_return fail("no local model");
  }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
};

// The server on its own runtime, stopped and joined by the destructor.
class Node {
 public:
  Node() {
    timer_ = std::make_shared<asio::steady_timer>(runtime_.executor(0));
    timer_->expires_at(asio::steady_timer::time_point::max());
    auto memory = memory_store::MemoryStore::with_storage_path((dir_ / "memory.db").string());
    AppState state{std::make_shared<mission_engine::SharedMissionEngine>(
                       mission_engine::MissionEngine(std::make_unique<SlowBrain>(timer_))),
                   *memory,
                   nullptr,
                   nullptr,
                   nullptr,
                   std::make_shared<cognitive_mesh::CognitiveRouter>(
                       std::make_shared<cognitive_mesh::ModelRegistry>()),
                   nullptr,
                   nullptr,
                   std::make_shared<const config::TessalyConfig>(),
                   Clock::now()};
    state_.emplace(state);
    std::promise<tcp::endpoint> bound;
    ServerOptions options;
    options.endpoint = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    options.executor_for = [this] { return asio::any_io_executor(runtime_.next_executor()); };
    options.on_listening = [&bound](const tcp::endpoint& e) { bound.set_value(e); };
    asio::co_spawn(
        strand_, start_server(state, options),
        asio::bind_cancellation_slot(
            cancel_.slot(), [this](std::exception_ptr, Result<void>) { ended_.set_value(); }));
    endpoint_ = bound.get_future().get();
  }
  ~Node() {
    release_model();
    asio::post(strand_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
    ended_.get_future().wait();
  }

  // Every wait from now on ends at once, also those of the plans still queued.
  void release_model() {
    asio::post(runtime_.executor(0),
               [timer = timer_] { timer->expires_at(asio::steady_timer::time_point::min()); });
  }
  const tcp::endpoint& endpoint() const { return endpoint_; }
  AppState& state() { return *state_; }

 private:
  tessaly::testing::TempDir dir_;
  Runtime runtime_{4};
  asio::strand<asio::io_context::executor_type> strand_{runtime_.next_executor()};
  asio::cancellation_signal cancel_;
  std::promise<void> ended_;
  std::shared_ptr<asio::steady_timer> timer_;
  std::optional<AppState> state_;
  tcp::endpoint endpoint_;
};

// One keep-alive connection with blocking requests.
class Client {
 public:
  explicit Client(const tcp::endpoint& at) : socket_(io_) {
    socket_.connect(at);
    // A stuck server ends the run instead of hanging it.
    timeval limit{60, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  // The status, or 0 when the exchange failed.
  int request(http::verb verb, const char* target, std::string body = {}) {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (verb == http::verb::post) req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    req.prepare_payload();
    beast::error_code ec;
    http::write(socket_, req, ec);
    if (ec) return 0;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(socket_, buffer_, parser, ec);
    if (ec) return 0;
    last_body_size_ = parser.get().body().size();
    return static_cast<int>(parser.get().result_int());
  }
  std::size_t last_body_size() const { return last_body_size_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::size_t last_body_size_ = 0;
};

void quiet() { log::Logger::instance().install(log::Filter::nothing(), false); }

void BM_MemoriesWithTenThousandEntries(benchmark::State& state) {
  quiet();
  Node node;
  const auto& store = node.state().memory_store;
  // Written straight into the tree: 10,000 durable stores would measure the disk instead.
  for (int i = 0; i < 10'000; ++i) {
    memory_store::MemoryEntry e{new_uuid_v4(), "entry " + std::to_string(i), now_utc(), {}, {}};
    if (!store.db().default_tree().put(e.id, *memory_store::write_entry(e))) {
      state.SkipWithError("store write failed");
      return;
    }
  }
  // Baseline: the store's own read of every entry.
  const auto base_start = Clock::now();
  constexpr int kBaseRounds = 5;
  for (int i = 0; i < kBaseRounds; ++i) benchmark::DoNotOptimize(store.get_all());
  const double base_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - base_start).count() / kBaseRounds;

  Client client(node.endpoint());
  double total_ms = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (client.request(http::verb::get, "/memories") != 200) {
      state.SkipWithError("GET /memories failed");
      return;
    }
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ++rounds;
  }
  const double per_request = total_ms / static_cast<double>(std::max<std::int64_t>(rounds, 1));
  state.counters["ms_per_request"] = per_request;
  state.counters["store_read_ms"] = base_ms;
  state.counters["ratio_to_store_read"] = base_ms > 0 ? per_request / base_ms : 0;
  state.counters["target_ms"] = 50;
  state.counters["body_bytes"] = static_cast<double>(client.last_body_size());
}
BENCHMARK(BM_MemoriesWithTenThousandEntries)->Iterations(20)->Unit(benchmark::kMillisecond);

// 1,000 requests a second on one connection for `count` requests; the 99th percentile in µs.
double health_p99_us(const tcp::endpoint& at, int count, bool* ok) {
  Client client(at);
  std::vector<double> latencies;
  latencies.reserve(static_cast<std::size_t>(count));
  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    next += std::chrono::milliseconds(1);
    const auto start = Clock::now();
    if (client.request(http::verb::get, "/health") != 200) {
      *ok = false;
      return 0;
    }
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(latencies.begin(), latencies.end());
  return latencies[latencies.size() * 99 / 100];
}

void BM_HealthWhilePlansWaitOnASlowModel(benchmark::State& state) {
  quiet();
  constexpr int kRequests = 2'000;
  constexpr int kPlans = 8;
  Node node;
  bool ok = true;
  double idle = 0;
  double loaded = 0;
  for (auto _ : state) {
    idle = health_p99_us(node.endpoint(), kRequests, &ok);
    std::vector<std::thread> planners;
    std::atomic<int> planned{0};
    for (int i = 0; i < kPlans; ++i) {
      planners.emplace_back([&node, &planned] {
        Client client(node.endpoint());
        if (client.request(http::verb::post, "/run_inference", R"({"prompt":"slow"})") == 200) {
          ++planned;
        }
      });
    }
    // Wait (bounded) until one plan holds the engine and the other seven queue behind it.
    auto& mutex = node.state().mission_engine->mutex();
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (mutex.waiting() < kPlans - 1 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (mutex.waiting() < kPlans - 1) ok = false;
    if (ok) loaded = health_p99_us(node.endpoint(), kRequests, &ok);
    node.release_model();
    for (auto& t : planners) t.join();
    if (planned != kPlans) ok = false;
  }
  if (!ok) {
    state.SkipWithError("a request failed");
    return;
  }
  state.counters["idle_p99_us"] = idle;
  state.counters["loaded_p99_us"] = loaded;
  state.counters["ratio"] = idle > 0 ? loaded / idle : 0;
  state.counters["target_ratio"] = 2;
}
BENCHMARK(BM_HealthWhilePlansWaitOnASlowModel)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
