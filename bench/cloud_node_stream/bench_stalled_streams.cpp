// 500 streams open at once on one endpoint client, each reading one token and then stalled by
// its reader while the server has megabytes left to send. Reported: threads before and after
// (constant), the parser's buffered bytes per stream, and resident memory per stream (bounded:
// the transfers pause instead of buffering the bodies).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "cloud_node/cloud_node.h"
#include "cloud_node/stream.h"
#include "common/runtime.h"
#include "support/fake_model_server.h"

namespace {

using namespace tessaly;

long status_field(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

void BM_StalledStreams(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  testing::clear_proxy_environment();
  testing::FakeModelServer server;
  // 4 MB per reply in 16 KB pieces: far more than any socket or client buffer holds.
  std::vector<std::string> pieces;
  std::string piece;
  while (piece.size() < 16 * 1024) piece += testing::chunk_line("token ");
  for (int i = 0; i < 256; ++i) pieces.push_back(piece);
  server.on("/v1/chat/completions", testing::Reply::stream(pieces));

  Runtime rt(2);
  cloud_node::CloudNodeConfig config;
  cloud_node::LlmEndpoint e;
  e.name = "main";
  e.base_url = server.base_url();
  e.timeout_secs = 60;
  e.max_retries = 0;
  e.enabled = true;
  config.endpoints = {e};
  config.default_endpoint = "main";
  auto node = *cloud_node::CloudNode::create(rt.executor(), std::move(config));

  for (auto _ : state) {
    const long threads_before = status_field("Threads");
    const long rss_before = status_field("VmRSS");
    std::vector<cloud_node::TokenStream> streams;
    streams.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      streams.push_back(cloud_node::chat_completion_stream(
          node, "main", "m", {cloud_node::ChatMessageApi{"user", "hi"}}, std::nullopt));
      auto first = rt.block_on(streams.back().next());
      if (!first || !*first) state.SkipWithError("no first token");
    }
    // Give the transfers time to fill every buffer they are allowed to fill.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long threads_after = status_field("Threads");
    const long rss_after = status_field("VmRSS");
    std::size_t buffered_max = 0;
    for (const auto& s : streams) buffered_max = std::max(buffered_max, s.buffered_bytes());
    state.counters["threads_before"] = static_cast<double>(threads_before);
    state.counters["threads_after"] = static_cast<double>(threads_after);
    state.counters["parser_buffered_max_B"] = static_cast<double>(buffered_max);
    state.counters["rss_per_stream_KiB"] =
        static_cast<double>(rss_after - rss_before) / static_cast<double>(n);
    streams.clear();  // dropping them cancels the transfers
  }
}
BENCHMARK(BM_StalledStreams)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
