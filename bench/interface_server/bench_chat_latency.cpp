// Added latency of POST /chat: an open-loop client sends at a fixed rate (5,000 requests a
// second for a bounded time), first the completion alone straight to the fake endpoint, then
// the chat turn to the node that routes it to that endpoint, in the same run. Latency counts
// from each request's scheduled time to its whole answer, so a queue in front of a busy server
// is counted too. Prints p50, p99 and p99.9 of both and their differences (target: added p50
// <= 100 us, added p99 <= 1 ms), and the process CPU per request of both runs. Each connection
// keeps to one session (its history soon the 50 messages an answer holds), or starts a new
// session with every request.
//
// The same run also sends the completions through a bare relay, which only passes each request
// to the endpoint and the answer back on as many threads as the node has workers: the added
// latency of one more loopback hop on this machine, the floor under any node's figure.
#include <benchmark/benchmark.h>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <ctime>

#include "bench_node.h"

namespace {

using namespace tessaly;
using namespace tessaly::bench;
namespace http = boost::beast::http;
using Schedule = asio::experimental::channel<void(boost::system::error_code, std::int64_t)>;

constexpr std::chrono::milliseconds kWarmUp{500};
constexpr std::chrono::milliseconds kMeasured{2000};
constexpr std::chrono::seconds kGrace{5};
constexpr int kConnections = 128;
// The client's own threads, each with its share of the connections and of the rate: one thread
// parsing every answer at 5,000/s was itself the queue the figures measured.
constexpr int kClientThreads = 4;

struct Outcome {
  Histogram latency;
  std::uint64_t errors = 0;
  std::uint64_t dropped = 0;
  std::int64_t cpu_ns = 0;  // the whole process's, client and endpoint included
};

std::int64_t process_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// One keep-alive connection: sends one request per scheduled time it takes, reads the answer.
asio::awaitable<void> connection(tcp::endpoint at, std::string request, Schedule& schedule,
                                 Outcome& outcome, bool record, std::int64_t deadline) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect(at, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    ++outcome.errors;
    co_return;
  }
  socket.set_option(tcp::no_delay(true));
  boost::beast::flat_buffer buffer;
  for (;;) {
    auto [ec, due] = co_await schedule.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || due < 0) co_return;
    // A server far behind its schedule is not waited for past the deadline.
    if (now_ns() > deadline) {
      ++outcome.dropped;
      continue;
    }
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request),
                                                asio::as_tuple(asio::use_awaitable));
    http::response<http::string_body> response;
    auto [rec, rn] =
        co_await http::async_read(socket, buffer, response, asio::as_tuple(asio::use_awaitable));
    if (wec || rec || response.result_int() != 200) {
      ++outcome.errors;
      co_return;
    }
    if (record) outcome.latency.add(now_ns() - due);
  }
}

// The bare relay: each client connection gets a kept-alive connection of its own to the endpoint;
// each request is read whole, written there, and the answer read whole and written back.
class Relay {
 public:
  Relay(tcp::endpoint to, std::size_t workers) : runtime_(workers) {
    tcp::acceptor acceptor(runtime_.next_executor(),
                           tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    address_ = acceptor.local_endpoint();
    auto executor = acceptor.get_executor();
    tasks_.spawn(executor, "bench", accept(std::move(acceptor), to));
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  const tcp::endpoint& address() const { return address_; }

 private:
  asio::awaitable<void> accept(tcp::acceptor acceptor, tcp::endpoint to) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(runtime_.next_executor(),
                                                         asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto executor = socket.get_executor();
      tasks_.spawn(executor, "bench", pass(std::move(socket), to));
    }
  }

  static asio::awaitable<void> pass(tcp::socket client, tcp::endpoint to) {
    const auto tuple = asio::as_tuple(asio::use_awaitable);
    tcp::socket upstream(client.get_executor());
    if (auto [ec] = co_await upstream.async_connect(to, tuple); ec) co_return;
    client.set_option(tcp::no_delay(true));
    upstream.set_option(tcp::no_delay(true));
    boost::beast::flat_buffer from_client;
    boost::beast::flat_buffer from_upstream;
    for (;;) {
      http::request<http::string_body> request;
      if (auto [ec, n] = co_await http::async_read(client, from_client, request, tuple); ec) break;
      if (auto [ec, n] = co_await http::async_write(upstream, request, tuple); ec) break;
      http::response<http::string_body> response;
      if (auto [ec, n] = co_await http::async_read(upstream, from_upstream, response, tuple); ec)
        break;
      if (auto [ec, n] = co_await http::async_write(client, response, tuple); ec) break;
    }
  }

  Runtime runtime_;
  TaskGroup tasks_;  // destroyed first: cancels the relay's tasks before its workers stop
  tcp::endpoint address_;
};

// Hands out scheduled times at the fixed rate for `span` (starting `offset` into the first
// interval), then one end mark per connection of this thread.
asio::awaitable<void> pace(Schedule& schedule, double rate, std::chrono::milliseconds span,
                           std::chrono::nanoseconds offset, int connections) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate));
  const std::int64_t start = now_ns() + offset.count();
  const auto total = static_cast<std::int64_t>(rate * static_cast<double>(span.count()) / 1000);
  for (std::int64_t issued = 0; issued < total;) {
    const std::int64_t due = start + issued * interval.count();
    if (due > now_ns()) {
      timer.expires_after(std::chrono::nanoseconds(due - now_ns()));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Never waits: the schedule has room for the whole run.
    (void)schedule.try_send(boost::system::error_code{}, due);
    ++issued;
  }
  for (int i = 0; i < connections; ++i) (void)schedule.try_send(boost::system::error_code{}, -1);
}

// One client thread: its connections, sending at its share of the rate.
Outcome run_thread(const tcp::endpoint& at, const std::vector<std::string>& requests, int first,
                   double rate, std::chrono::milliseconds span, std::chrono::nanoseconds offset,
                   bool record, std::int64_t deadline) {
  constexpr int kPerThread = kConnections / kClientThreads;
  asio::io_context io(1);
  Outcome outcome;
  Schedule schedule(io, static_cast<std::size_t>(rate * 10) + kPerThread);
  TaskGroup tasks;
  for (int i = first; i < first + kPerThread; ++i) {
    tasks.spawn(io.get_executor(), "bench",
                connection(at, requests[static_cast<std::size_t>(i) % requests.size()], schedule,
                           outcome, record, deadline));
  }
  tasks.spawn(io.get_executor(), "bench", pace(schedule, rate, span, offset, kPerThread));
  io.run();
  return outcome;
}

Outcome run(const tcp::endpoint& at, const std::vector<std::string>& requests, double rate,
            std::chrono::milliseconds span, bool record) {
  const std::int64_t deadline = now_ns() + (span + kGrace).count() * 1'000'000;
  const double share = rate / kClientThreads;
  // The threads' schedules interleave, so together they send evenly at `rate`.
  const auto step = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate));
  const std::int64_t cpu_before = process_cpu_ns();
  std::vector<std::future<Outcome>> threads;
  for (int t = 0; t < kClientThreads; ++t) {
    threads.push_back(std::async(std::launch::async, run_thread, std::cref(at), std::cref(requests),
                                 t * (kConnections / kClientThreads), share, span, step * t, record,
                                 deadline));
  }
  Outcome all;
  for (auto& f : threads) {
    const Outcome o = f.get();
    all.latency.merge(o.latency);
    all.errors += o.errors;
    all.dropped += o.dropped;
  }
  all.cpu_ns = process_cpu_ns() - cpu_before;
  return all;
}

void BM_ChatAddedLatency(benchmark::State& state) {
  testing::FakeModelServer endpoint(testing::FakeModelServer::Options{.threads = 2});
  endpoint.on("/v1/chat/completions",
              testing::Reply::json(200, testing::chat_reply_json("a short answer")));
  Node node(endpoint);
  const tcp::endpoint direct(asio::ip::make_address_v4("127.0.0.1"), endpoint.port());
  const std::vector<std::string> completions{post_text(
      "/v1/chat/completions", R"({"model":"m","messages":[{"role":"user","content":"hi"}]})")};
  const auto rate = static_cast<double>(state.range(0));
  const bool new_sessions = state.range(1) != 0;
  std::vector<std::string> chats;
  for (int i = 0; i < kConnections; ++i) {
    chats.push_back(post_text(
        "/chat", new_sessions ? std::string(R"({"message":"hi"})")
                              : fmt::format(R"({{"message":"hi","session_id":"b{}"}})", i)));
  }
  Relay relay(direct, node.workers());
  Outcome base;
  Outcome hop;
  Outcome chat;
  for (auto _ : state) {
    run(direct, completions, rate, kWarmUp, false);
    base = run(direct, completions, rate, kMeasured, true);
    run(relay.address(), completions, rate, kWarmUp, false);
    hop = run(relay.address(), completions, rate, kMeasured, true);
    run(node.address(), chats, rate, kWarmUp, false);
    chat = run(node.address(), chats, rate, kMeasured, true);
  }
  const double qs[] = {0.5, 0.99, 0.999};
  const char* names[] = {"p50", "p99", "p99.9"};
  fmt::print(
      "\nPOST /chat at {:.0f}/s, {}, {} ms measured, {} workers, {} client threads (latency in "
      "us)\n",
      rate, new_sessions ? "a new session each" : "one session per connection", kMeasured.count(),
      node.workers(), kClientThreads);
  fmt::print("{:>8} {:>10} {:>10} {:>10} {:>13} {:>13} {:>7}\n", "", "endpoint", "relay", "tessaly",
             "relay added", "tessaly added", "ratio");
  for (int i = 0; i < 3; ++i) {
    const double b = base.latency.quantile_us(qs[i]);
    const double r = hop.latency.quantile_us(qs[i]);
    const double c = chat.latency.quantile_us(qs[i]);
    // No ratio where the relay's noise hides its hop.
    const std::string ratio = r > b ? fmt::format("{:.2f}x", (c - b) / (r - b)) : "-";
    fmt::print("{:>8} {:>10.0f} {:>10.0f} {:>10.0f} {:>13.0f} {:>13.0f} {:>7}\n", names[i], b, r, c,
               r - b, c - b, ratio);
    state.counters[std::string("endpoint_") + names[i] + "_us"] = b;
    state.counters[std::string("relay_added_") + names[i] + "_us"] = r - b;
    state.counters[std::string("tessaly_") + names[i] + "_us"] = c;
    state.counters[std::string("added_") + names[i] + "_us"] = c - b;
  }
  const auto errors = [](const Outcome& o) {
    return fmt::format("{} ({} errors, {} past the deadline)", o.latency.count(), o.errors,
                       o.dropped);
  };
  fmt::print("answers: endpoint {}, relay {}, tessaly {}\n", errors(base), errors(hop),
             errors(chat));
  // The runs answer the same number of requests, so a difference is what the relay or the node
  // spends on one request beyond the direct call (the node's longer answer parsed by the client
  // included).
  const auto per_request_us = [](const Outcome& o) {
    return o.latency.count() == 0
               ? 0.0
               : static_cast<double>(o.cpu_ns) / 1000.0 / static_cast<double>(o.latency.count());
  };
  fmt::print(
      "CPU per request (whole process, us): endpoint {:.0f}, relay {:.0f} (added {:.0f}), "
      "tessaly {:.0f} (added {:.0f})\n",
      per_request_us(base), per_request_us(hop), per_request_us(hop) - per_request_us(base),
      per_request_us(chat), per_request_us(chat) - per_request_us(base));
  state.counters["added_cpu_us"] = per_request_us(chat) - per_request_us(base);
  state.counters["relay_added_cpu_us"] = per_request_us(hop) - per_request_us(base);
  state.counters["errors"] = static_cast<double>(base.errors + hop.errors + chat.errors);
}
// Args: requests per second (the target rate, a tenth and a hundredth of it), and whether each
// request starts a new session.
BENCHMARK(BM_ChatAddedLatency)
    ->Args({5000, 0})
    ->Args({500, 0})
    ->Args({50, 0})
    ->Args({5000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
