// Routing costs against the fake endpoint on loopback. `route` minus the plain call that it
// makes is the router's own overhead (mapping, listing, ranking, locking, recording).
//
// Every benchmark runs its whole loop inside one coroutine on the runtime: waiting on each call
// from the benchmark thread would add a hand-off to a worker and back, two thread wake-ups, to
// every iteration. `BM_RouteBesidePlainCall` makes one plain call and one route per iteration,
// in alternating order, and reports the medians and the median of their differences.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "cloud_node/cloud_node.h"
#include "cognitive_mesh/router.h"
#include "common/log.h"
#include "common/runtime.h"
#include "support/fake_model_server.h"

namespace {

using namespace tessaly;
using namespace tessaly::cognitive_mesh;

struct Setup {
  Setup() : rt(2) {
    // Log lines are formatted as in production but go nowhere.
    log::Logger::instance().set_sink([](std::string_view) {});
    testing::clear_proxy_environment();
    server.on("/v1/chat/completions", testing::Reply::json(200, testing::chat_reply_json("ok")));
    cloud_node::CloudNodeConfig config;
    cloud_node::LlmEndpoint e;
    e.name = "main";
    e.base_url = server.base_url();
    e.timeout_secs = 30;
    e.max_retries = 0;
    e.enabled = true;
    config.endpoints = {e};
    config.default_endpoint = "main";
    node = *cloud_node::CloudNode::create(rt.next_executor(), std::move(config));
    registry = std::make_shared<ModelRegistry>();
    for (int i = 0; i < 5; ++i) {
      ModelEntry m;
      m.id = "main/model-" + std::to_string(i);
      m.endpoint_name = "main";
      m.api_model = "test-model";
      m.capabilities = {ModelCapability::Coding, ModelCapability::General};
      rt.block_on(registry->register_model(std::move(m)));
    }
    router = std::make_shared<CognitiveRouter>(registry);
    rt.block_on(router->set_cloud_node(node));
  }

  ~Setup() { log::Logger::instance().set_sink({}); }

  testing::FakeModelServer server;
  Runtime rt;
  std::shared_ptr<cloud_node::CloudNode> node;
  std::shared_ptr<ModelRegistry> registry;
  std::shared_ptr<CognitiveRouter> router;
};

using Clock = std::chrono::steady_clock;

asio::awaitable<Result<cloud_node::ChatCompletionResponse>> plain_call(Setup& s) {
  return s.node->chat_completion("main", "test-model",
                                 {cloud_node::ChatMessageApi{"user", "write code"}}, std::nullopt,
                                 std::nullopt);
}

void fail_on(benchmark::State& state, bool ok) {
  if (!ok) state.SkipWithError("the call failed");
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_PlainCall(benchmark::State& state) {
  Setup s;
  s.rt.block_on([&]() -> asio::awaitable<void> {
    for (auto _ : state) fail_on(state, (co_await plain_call(s)).has_value());
  }());
}
BENCHMARK(BM_PlainCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Route(benchmark::State& state) {
  Setup s;
  s.rt.block_on([&]() -> asio::awaitable<void> {
    for (auto _ : state)
      fail_on(state, (co_await s.router->route("write code", "coding")).has_value());
  }());
}
BENCHMARK(BM_Route)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RouteBesidePlainCall(benchmark::State& state) {
  Setup s;
  std::vector<double> plain_us, route_us, overhead_us;
  s.rt.block_on([&]() -> asio::awaitable<void> {
    bool route_first = false;
    for (auto _ : state) {
      double plain = 0;
      double route = 0;
      for (int turn = 0; turn < 2; ++turn) {
        const bool routing = (turn == 0) == route_first;
        const auto t0 = Clock::now();
        const bool ok = routing ? (co_await s.router->route("write code", "coding")).has_value()
                                : (co_await plain_call(s)).has_value();
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        fail_on(state, ok);
        (routing ? route : plain) = us;
      }
      route_first = !route_first;
      plain_us.push_back(plain);
      route_us.push_back(route);
      overhead_us.push_back(route - plain);
    }
  }());
  state.counters["plain_us"] = median(plain_us);
  state.counters["route_us"] = median(route_us);
  state.counters["overhead_us"] = median(overhead_us);
  state.counters["ratio"] = median(route_us) / median(plain_us);
}
BENCHMARK(BM_RouteBesidePlainCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Everything `route` does but the HTTP exchange: one candidate whose endpoint the client does
// not know, so the attempt ends at the endpoint lookup (and logs two more lines than a success).
void BM_RouteWithoutNetwork(benchmark::State& state) {
  Setup s;
  ModelEntry m;
  m.id = "elsewhere/model";
  m.endpoint_name = "elsewhere";
  m.api_model = "test-model";
  m.capabilities = {ModelCapability::Creative};
  s.rt.block_on(s.registry->register_model(std::move(m)));
  s.rt.block_on([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto r = co_await s.router->route("write a story", "story");
      benchmark::DoNotOptimize(r);
    }
  }());
}
BENCHMARK(BM_RouteWithoutNetwork)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
