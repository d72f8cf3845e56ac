// 3,000 event streams open at once through one client (one strand, one multi handle) against the
// loopback fake server: total time until every stream has been read to its end. Printed beside
// the baseline of the same stream read alone in the same run, and their ratio. Run once with the
// connection caps lifted (all streams truly concurrent) and once with the default caps (streams
// beyond 256 per host wait for a connection).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "common/runtime.h"
#include "http_client/http_client.h"
#include "support/fake_model_server.h"

namespace {

using namespace tessaly;
using std::chrono::milliseconds;

constexpr int kPieces = 20;
constexpr milliseconds kGap{10};

// Bytes of one stream read to its end; 0 when it failed.
asio::awaitable<std::size_t> read_stream(http_client::Client& client, std::string url) {
  auto response = co_await client.send(http_client::Request::get(std::move(url)));
  if (!response || !response->is_success()) co_return 0;
  std::size_t bytes = 0;
  for (int i = 0; i < 100 * kPieces; ++i) {
    auto piece = co_await response->next_piece();
    if (!piece) co_return 0;
    if (!*piece) break;
    bytes += (*piece)->size();
  }
  co_return bytes;
}

// Seconds until all `count` streams have ended; `failures` counts the short ones.
double run_streams(Runtime& rt, http_client::Client& client, const std::string& url, int count,
                   std::size_t expected, std::size_t& failures) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<std::size_t>> streams;
  streams.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    streams.push_back(
        asio::co_spawn(rt.next_executor(), read_stream(client, url), asio::use_future));
  }
  for (auto& s : streams) failures += s.get() == expected ? 0 : 1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ConcurrentStreams(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool capped = state.range(1) != 0;
  testing::clear_proxy_environment();
  testing::FakeModelServer server(testing::FakeModelServer::Options{.threads = 4});
  std::vector<std::string> pieces;
  std::size_t expected = 0;
  for (int i = 0; i < kPieces; ++i) {
    pieces.push_back(testing::chunk_line("token "));
    expected += pieces.back().size();
  }
  server.on("/v1/chat/completions", testing::Reply::stream(pieces, kGap));
  const std::string url = server.base_url() + "/v1/chat/completions";

  Runtime rt;
  http_client::ClientOptions options;
  options.timeout = std::chrono::seconds(120);
  if (!capped) {
    options.max_host_connections = 0;
    options.max_total_connections = 0;
  }
  auto client = http_client::Client::create(rt.next_executor(), options);
  if (!client) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  std::size_t failures = 0;
  double alone = 0;
  double all = 0;
  for (auto _ : state) {
    alone = run_streams(rt, **client, url, 1, expected, failures);
    all = run_streams(rt, **client, url, count, expected, failures);
    state.SetIterationTime(all);
  }
  rt.block_on((*client)->shutdown());
  state.counters["alone_ms"] = alone * 1000;
  state.counters["all_ms"] = all * 1000;
  state.counters["ratio"] = alone > 0 ? all / alone : 0;
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["connections"] = static_cast<double>((*client)->connections_opened());
}
// Args: streams, capped (1: the default caps).
BENCHMARK(BM_ConcurrentStreams)
    ->Args({3000, 0})
    ->Args({3000, 1})
    ->ArgNames({"streams", "capped"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace
