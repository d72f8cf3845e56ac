// Concurrent plain chat calls against the loopback fake server, with keep-alive: throughput,
// per-call latency (an upper bound on the client's own overhead), connections and threads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "cloud_node/cloud_node.h"
#include "common/runtime.h"
#include "support/fake_model_server.h"

namespace {

using namespace tessaly;

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// One concurrent slot: sequential calls, each latency in microseconds.
asio::awaitable<std::vector<double>> slot(cloud_node::CloudNode& n, int calls,
                                          std::atomic<std::size_t>& failures) {
  std::vector<double> lat;
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<cloud_node::ChatMessageApi> messages(1, cloud_node::ChatMessageApi{"user", "hi"});
    auto r =
        co_await n.chat_completion("bench", "m", std::move(messages), std::nullopt, std::nullopt);
    const auto end = std::chrono::steady_clock::now();
    if (!r) ++failures;
    lat.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  co_return lat;
}

void BM_ConcurrentPlainCalls(benchmark::State& state) {
  const int kSlots = static_cast<int>(state.range(0));
  const int kCallsPerSlot = 1600 / kSlots;
  testing::clear_proxy_environment();
  testing::FakeModelServer server(testing::FakeModelServer::Options{.threads = 4});
  server.on("/v1/chat/completions", testing::Reply::json(200, testing::chat_reply_json("ok")));
  Runtime rt;
  auto node = cloud_node::CloudNode::create(
      rt.next_executor(),
      cloud_node::CloudNodeConfig{
          {cloud_node::LlmEndpoint{"bench", server.base_url(), "key", "m", 30, 0, true}}, "bench"});
  if (!node) {
    state.SkipWithError(node.error().message().c_str());
    return;
  }
  auto& n = **node;
  std::vector<double> latencies_us;
  std::atomic<std::size_t> failures{0};
  int threads_after_warmup = -1;
  for (auto _ : state) {
    std::vector<std::future<std::vector<double>>> slots;
    slots.reserve(kSlots);
    for (int s = 0; s < kSlots; ++s) {
      slots.push_back(
          asio::co_spawn(rt.next_executor(), slot(n, kCallsPerSlot, failures), asio::use_future));
    }
    for (auto& f : slots) {
      auto lat = f.get();
      latencies_us.insert(latencies_us.end(), lat.begin(), lat.end());
    }
    if (threads_after_warmup < 0) threads_after_warmup = thread_count();
  }
  state.SetItemsProcessed(state.iterations() * kSlots * kCallsPerSlot);
  std::sort(latencies_us.begin(), latencies_us.end());
  auto pct = [&](double p) {
    return latencies_us.empty() ? 0.0
                                : latencies_us[static_cast<std::size_t>(
                                      p * static_cast<double>(latencies_us.size() - 1))];
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["connections"] = static_cast<double>(n.http().connections_opened());
  state.counters["failures"] = static_cast<double>(failures.load());
  state.counters["thread_growth"] = thread_count() - threads_after_warmup;
}
// 32 slots: throughput with one kept-alive connection per slot. 1 slot: the unloaded round trip,
// an upper bound on the client's own overhead per call.
BENCHMARK(BM_ConcurrentPlainCalls)
    ->Arg(32)
    ->Arg(1)
    ->ArgName("slots")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace
