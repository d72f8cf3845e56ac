// Routing costs against the fake endpoint on loopback. `route` minus the plain call that it
// makes is the router's own overhead (mapping, listing, ranking, locking, recording).
#include <benchmark/benchmark.h>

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

void BM_PlainCall(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    auto r = s.rt.block_on(s.node->chat_completion(
        "main", "test-model", {cloud_node::ChatMessageApi{"user", "write code"}}, std::nullopt,
        std::nullopt));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PlainCall)->Unit(benchmark::kMicrosecond);

void BM_Route(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    auto r = s.rt.block_on(s.router->route("write code", "coding"));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Route)->Unit(benchmark::kMicrosecond);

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
  for (auto _ : state) {
    auto r = s.rt.block_on(s.router->route("write a story", "story"));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RouteWithoutNetwork)->Unit(benchmark::kMicrosecond);

}  // namespace
