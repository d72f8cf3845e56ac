// Streamed relay: 1,000 POST /chat/stream requests open at once, the fake endpoint sending one
// piece every 10 ms, each piece carrying the steady-clock time of its write. The client takes
// the relay delay of every piece (endpoint send to client receive, one monotonic clock) into a
// histogram and reports p50 and p99, with the process's thread count and resident memory before
// the streams and while all of them are open (targets: relay p99 <= 1 ms, thread count
// unchanged, RSS growth <= 64 KiB per open stream).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <charconv>

#include "bench_node.h"

namespace {

using namespace tessaly;
using namespace tessaly::bench;

constexpr int kStreams = 1000;
constexpr int kPieces = 100;
constexpr std::chrono::milliseconds kGap{10};
constexpr std::chrono::milliseconds kOpening{3000};

struct Shared {
  Histogram relay;
  int open = 0;  // streams between their first token and their end
  int peak = 0;
  std::uint64_t connect_errors = 0;
  std::uint64_t short_streams = 0;
  std::size_t threads_during = 0;
  std::size_t rss_during = 0;
  std::array<char, 16384> buffer{};
};

// One stream read from a raw HTTP/1.1 connection: chunked, one event per chunk.
asio::awaitable<void> stream(tcp::endpoint at, std::string request, Shared& shared) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect(at, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    ++shared.connect_errors;
    co_return;
  }
  socket.set_option(tcp::no_delay(true));
  (void)co_await asio::async_write(socket, asio::buffer(request),
                                   asio::as_tuple(asio::use_awaitable));
  std::string raw;
  bool first = true;
  int tokens = 0;
  socket.non_blocking(true);
  for (;;) {
    // Wait for bytes, then read them into the one buffer that every stream shares (one thread),
    // so the client's own memory per stream stays small beside the node's.
    auto [wec] =
        co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wec) break;
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(shared.buffer), ec);
    if (ec == asio::error::would_block) continue;
    if (ec) break;
    const std::int64_t now = now_ns();
    raw.append(shared.buffer.data(), n);
    // Every complete token event in what has arrived.
    std::size_t used = 0;
    for (;;) {
      const auto at_token = raw.find("event: token\ndata: ", used);
      if (at_token == std::string::npos) break;
      const auto begin = at_token + 19;
      const auto end = raw.find('\n', begin);
      if (end == std::string::npos) break;
      std::int64_t sent = 0;
      std::from_chars(raw.data() + begin, raw.data() + end, sent);
      shared.relay.add(now - sent);
      ++tokens;
      used = end;
      // Sampled whenever more streams are open at once than ever before.
      if (std::exchange(first, false) && ++shared.open > shared.peak) {
        shared.peak = shared.open;
        shared.threads_during = thread_count();
        shared.rss_during = rss_bytes();
      }
    }
    raw.erase(0, used);
    if (raw.find("data: [DONE]") != std::string::npos) break;
  }
  if (tokens != kPieces) ++shared.short_streams;
  if (!first) --shared.open;
}

void BM_StreamedRelay(benchmark::State& state) {
  testing::FakeModelServer endpoint(testing::FakeModelServer::Options{.threads = 4});
  std::vector<std::string> pieces;
  for (int i = 0; i < kPieces; ++i) pieces.push_back(testing::chunk_line(testing::kSendTimeMarker));
  pieces.push_back("data: [DONE]\n\n");
  testing::Reply reply = testing::Reply::stream(pieces, kGap);
  // Every stream is open before the first piece comes.
  reply.pieces.front().delay = kOpening;
  reply.stamp_send_time = true;
  endpoint.on("/v1/chat/completions", reply);
  Node node(endpoint);
  std::vector<std::string> requests;
  for (int i = 0; i < kStreams; ++i) {
    requests.push_back(
        post_text("/chat/stream", fmt::format(R"({{"message":"hi","session_id":"s{}"}})", i)));
  }
  Shared shared;
  std::size_t threads_before = 0;
  std::size_t rss_before = 0;
  for (auto _ : state) {
    threads_before = thread_count();
    rss_before = rss_bytes();
    asio::io_context io(1);
    TaskGroup tasks;
    for (const auto& r : requests)
      tasks.spawn(io.get_executor(), "bench", stream(node.address(), r, shared));
    io.run();
  }
  const double growth = static_cast<double>(shared.rss_during) - static_cast<double>(rss_before);
  fmt::print("\n{} streams, a piece every {} ms, {} pieces each, {} workers\n", kStreams,
             kGap.count(), kPieces, node.workers());
  const double per_stream = shared.peak > 0 ? growth / 1024 / shared.peak : 0;
  fmt::print(
      "relay delay: p50 {:.0f} us, p99 {:.0f} us ({} pieces; {} connections failed, {} "
      "streams short)\n",
      shared.relay.quantile_us(0.5), shared.relay.quantile_us(0.99), shared.relay.count(),
      shared.connect_errors, shared.short_streams);
  fmt::print("threads: {} before, {} with {} streams open\n", threads_before, shared.threads_during,
             shared.peak);
  fmt::print("RSS: {:.1f} MiB before, {:.1f} MiB with {} streams open, {:.1f} KiB per stream\n",
             static_cast<double>(rss_before) / 1048576,
             static_cast<double>(shared.rss_during) / 1048576, shared.peak, per_stream);
  state.counters["relay_p50_us"] = shared.relay.quantile_us(0.5);
  state.counters["relay_p99_us"] = shared.relay.quantile_us(0.99);
  state.counters["threads_before"] = static_cast<double>(threads_before);
  state.counters["threads_during"] = static_cast<double>(shared.threads_during);
  state.counters["peak_open"] = shared.peak;
  state.counters["rss_kib_per_stream"] = per_stream;
  state.counters["errors"] = static_cast<double>(shared.connect_errors + shared.short_streams);
}
BENCHMARK(BM_StreamedRelay)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
