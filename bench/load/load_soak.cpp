// Load and soak of `tessaly start --desktop` in a fresh directory, its model endpoint a fake
// model server on loopback.
//
//   bench_load_soak [--minutes 10] [--rate 200] [--connections 10000] [--reads-only 1]
//
// Soak: mixed traffic (chat, chat streams, /health, /tasks, /memories, /status) at a fixed rate
// over 32 kept-alive connections for the given minutes; the node's resident set and open file
// descriptors are sampled every 10 s and printed as two curves with the answers per status and
// the error count (transport failures and 5xx). Target: RSS flat within 10% after the first
// sample, descriptors flat, no errors. A route the node does not serve shows as its 404 count.
// The chat cache keeps every message by design, so chat turns grow the resident set: the run
// prints that growth per turn, and --reads-only 1 leaves chat out to show the rest flat.
// Load: that many connections opened and held at once, each asking GET /health, then all
// answered while all are open. Prints figures; never fails a build.
#include <fmt/format.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/fake_model_server.h"
#include "support/node.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Options {
  int minutes = 10;
  int rate = 200;  // requests per second, all connections together
  int connections = 10'000;
  bool reads_only = false;  // the mix without chat: nothing the node keeps grows
};

struct Target {
  http::verb method;
  std::string path;
  std::string body;
};

// The mix, in turn: chat and its stream twice as often as the reads.
const std::vector<Target>& mix(bool reads_only) {
  static const std::vector<Target> kReads = {
      {http::verb::get, "/health", ""},
      {http::verb::get, "/tasks", ""},
      {http::verb::get, "/memories", ""},
      {http::verb::get, "/status", ""},
  };
  if (reads_only) return kReads;
  static const std::vector<Target> kMix = {
      {http::verb::post, "/chat", R"({"message":"hello"})"},
      {http::verb::get, "/health", ""},
      {http::verb::post, "/chat/stream", R"({"message":"hello"})"},
      {http::verb::get, "/tasks", ""},
      {http::verb::post, "/chat", R"({"message":"again"})"},
      {http::verb::get, "/memories", ""},
      {http::verb::post, "/chat/stream", R"({"message":"again"})"},
      {http::verb::get, "/status", ""},
  };
  return kMix;
}

struct Tally {
  std::map<std::string, std::map<int, std::size_t>> status;  // path -> status -> count
  std::size_t errors = 0;
  std::size_t sent = 0;
};

const tcp::endpoint kNode{asio::ip::make_address_v4("127.0.0.1"), 5001};

// One kept-alive connection sending its share of the rate until `end`.
asio::awaitable<void> soak_client(std::size_t index, std::size_t clients, double rate,
                                  bool reads_only, Clock::time_point end, Tally& tally) {
  auto ex = co_await asio::this_coro::executor;
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(clients) / rate));
  asio::steady_timer timer(ex);
  auto next = Clock::now() + period * static_cast<long>(index) / static_cast<long>(clients);
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  for (std::size_t i = index; Clock::now() < end; i += clients) {
    timer.expires_at(next);
    co_await timer.async_wait(kTuple);
    next += period;
    const auto& targets = mix(reads_only);
    const Target& t = targets[i % targets.size()];
    ++tally.sent;
    if (!stream) {
      stream.emplace(ex);
      stream->expires_after(std::chrono::seconds(10));
      if (auto [ec] = co_await stream->async_connect(kNode, kTuple); ec) {
        ++tally.errors;
        stream.reset();
        continue;
      }
    }
    http::request<http::string_body> req{t.method, t.path, 11};
    req.set(http::field::host, "127.0.0.1");
    if (!t.body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = t.body;
    req.prepare_payload();
    stream->expires_after(std::chrono::seconds(30));
    http::response<http::string_body> res;
    auto [wec, wn] = co_await http::async_write(*stream, req, kTuple);
    boost::system::error_code rec = wec;
    if (!wec) std::tie(rec, std::ignore) = co_await http::async_read(*stream, buffer, res, kTuple);
    if (rec) {
      ++tally.errors;
      stream.reset();
      buffer.clear();
      continue;
    }
    ++tally.status[t.path][static_cast<int>(res.result_int())];
    if (res.result_int() >= 500) ++tally.errors;
    if (!res.keep_alive()) stream.reset();
  }
}

long rss_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

long open_fds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

void soak(const Options& o, pid_t node) {
  asio::io_context io{1};
  Tally tally;
  constexpr std::size_t kClients = 32;
  const auto start = Clock::now();
  const auto end = start + std::chrono::minutes(o.minutes);
  for (std::size_t i = 0; i < kClients; ++i) {
    asio::co_spawn(io, soak_client(i, kClients, o.rate, o.reads_only, end, tally), asio::detached);
  }
  fmt::print("soak: {} min at {} req/s over {} connections\n{:>8} {:>10} {:>6}\n", o.minutes,
             o.rate, kClients, "t_s", "rss_kib", "fds");
  std::vector<long> rss;
  std::vector<long> fds;
  asio::steady_timer sampler(io);
  std::function<void(int)> sample = [&](int k) {
    rss.push_back(rss_kib(node));
    fds.push_back(open_fds(node));
    fmt::print("{:>8} {:>10} {:>6}\n", k * 10, rss.back(), fds.back());
    std::fflush(stdout);
    if (Clock::now() + std::chrono::seconds(10) > end + std::chrono::seconds(1)) return;
    sampler.expires_at(start + std::chrono::seconds(10 * (k + 1)));
    sampler.async_wait([&, k](boost::system::error_code) { sample(k + 1); });
  };
  sample(0);
  io.run();
  fmt::print("sent {}  errors {}\n", tally.sent, tally.errors);
  for (const auto& [path, by_status] : tally.status) {
    for (const auto& [status, n] : by_status) fmt::print("  {:<14} {} x{}\n", path, status, n);
  }
  if (rss.size() > 2) {
    const auto [lo, hi] = std::minmax_element(rss.begin() + 1, rss.end());
    fmt::print("rss after warm-up: {}..{} KiB ({:.1f}% spread; target <10%)\n", *lo, *hi,
               100.0 * static_cast<double>(*hi - *lo) / static_cast<double>(*lo));
    // The chat cache keeps every message of the run by design, so chat turns alone grow the
    // resident set; growth per answered turn tells that apart from a leak.
    std::size_t turns = 0;
    for (const char* path : {"/chat", "/chat/stream"}) turns += tally.status[path][200];
    if (turns > 0) {
      fmt::print("rss growth after warm-up per answered chat turn (two messages): {:.0f} bytes\n",
                 1024.0 * static_cast<double>(rss.back() - rss[1]) / static_cast<double>(turns));
    }
    const auto [flo, fhi] = std::minmax_element(fds.begin() + 1, fds.end());
    fmt::print("fds after warm-up: {}..{} (target flat)\n", *flo, *fhi);
  }
}

// Opens `n` connections, keeps all open, then asks each for /health.
void hold(const Options& o, pid_t node) {
  asio::io_context io{1};
  std::vector<std::unique_ptr<beast::tcp_stream>> streams;
  std::size_t connected = 0, answered = 0, failed = 0;
  const auto t0 = Clock::now();
  auto open_one = [&](beast::tcp_stream& s) -> asio::awaitable<void> {
    s.expires_after(std::chrono::seconds(60));
    auto [ec] = co_await s.async_connect(kNode, kTuple);
    if (ec) {
      ++failed;
    } else {
      ++connected;
    }
  };
  for (int i = 0; i < o.connections; ++i) {
    streams.push_back(std::make_unique<beast::tcp_stream>(io));
    asio::co_spawn(io, open_one(*streams.back()), asio::detached);
  }
  io.run();
  const double connect_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const long held_fds = open_fds(node);
  io.restart();
  const auto t1 = Clock::now();
  auto ask = [&](beast::tcp_stream& s) -> asio::awaitable<void> {
    http::request<http::empty_body> req{http::verb::get, "/health", 11};
    req.set(http::field::host, "127.0.0.1");
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    s.expires_after(std::chrono::seconds(60));
    auto [wec, wn] = co_await http::async_write(s, req, kTuple);
    if (wec) {
      ++failed;
      co_return;
    }
    auto [rec, rn] = co_await http::async_read(s, buffer, res, kTuple);
    if (rec || res.result_int() != 200) {
      ++failed;
    } else {
      ++answered;
    }
  };
  for (auto& s : streams) {
    if (s->socket().is_open()) asio::co_spawn(io, ask(*s), asio::detached);
  }
  io.run();
  const double answer_s = std::chrono::duration<double>(Clock::now() - t1).count();
  fmt::print(
      "hold: {} connections: {} open at once in {:.2f} s (node fds {}), {} answered while all "
      "open in {:.2f} s, {} failed; node rss {} KiB\n",
      o.connections, connected, connect_s, held_fds, answered, answer_s, failed, rss_kib(node));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--minutes") o.minutes = v;
    if (a == "--rate") o.rate = std::max(v, 1);
    if (a == "--connections") o.connections = v;
    if (a == "--reads-only") o.reads_only = v != 0;
  }
  // Both ends need a descriptor per connection (the node inherits the limit).
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(o.connections) + 1000) {
    fmt::print("note: descriptor limit {} is below {} connections\n", lim.rlim_cur, o.connections);
  }

  using namespace tessaly::testing;
  clear_proxy_environment();
  FakeModelServer model(FakeModelServer::Options{false, 4});
  model.on("/v1/chat/completions", Reply::json(200, chat_reply_json("hi there")));
  model.serve_models({"fake-model"});
  TempDir dir;
  tessaly::testing::write_node_config(dir.path(), model);
  ProcessOptions po = tessaly::testing::node_options(dir.path());
  po.env["TESSALY_LOG_FILTER"] = "warn";  // nothing reads the node's output meanwhile
  po.timeout = std::chrono::minutes(o.minutes + 10);
  Process node(TESSALY_BINARY, {"start", "--desktop"}, po);
  if (!node.wait_for_output("Press Ctrl+C to stop", std::chrono::seconds(30))) {
    fmt::print("the node did not become ready\n");
    return 1;
  }
  if (o.minutes > 0) soak(o, node.pid());
  if (o.connections > 0) hold(o, node.pid());
  node.send_signal(SIGINT);
  const auto result = node.wait(std::chrono::seconds(30));
  fmt::print("node exit status {}\n", result.exit_status);
  return 0;
}
