// Delay from a data line leaving the server to its token reaching the reader. A tiny loopback
// server writes each line with the steady-clock time of its write as the token text, one line
// every 200 us; the reader compares on arrival. Reported as p50 and p99 in microseconds, each
// the median over five repetitions.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cloud_node/cloud_node.h"
#include "cloud_node/stream.h"
#include "common/runtime.h"

namespace {

using namespace tessaly;
using Clock = std::chrono::steady_clock;

constexpr int kLines = 2000;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Serves one streamed reply per connection, for as many connections as it gets, until stopped.
class LineServer {
 public:
  LineServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;  // port_ stays 0
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LineServer() {
    stop_ = true;
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
    }
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return port_ != 0; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void run() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      const int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      serve(c);
      ::close(c);
    }
  }
  void serve(int c) {
    // Read the request head and its body (Content-Length), bounded.
    std::string in;
    char buf[4096];
    for (int i = 0; i < 100; ++i) {
      const auto head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto cl = in.find("Content-Length: ");
        const std::size_t length = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
        if (in.size() >= head_end + 4 + length) break;
      }
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
    if (::send(c, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    for (int i = 0; i < kLines && !stop_; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      const std::string line =
          R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"m",)"
          R"("choices":[{"index":0,"delta":{"content":")" +
          std::to_string(now_ns()) + "\"}}]}\n\n";
      if (::send(c, line.data(), line.size(), MSG_NOSIGNAL) < 0) return;
    }
    const std::string done = "data: [DONE]\n\n";
    ::send(c, done.data(), done.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_LineToToken(benchmark::State& state) {
  LineServer server;
  if (!server.ok()) {
    state.SkipWithError("cannot listen on 127.0.0.1");
    return;
  }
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
  auto node = *cloud_node::CloudNode::create(rt.next_executor(), std::move(config));
  std::vector<double> us;
  for (auto _ : state) {
    auto stream = cloud_node::chat_completion_stream(
        node, "main", "m", {cloud_node::ChatMessageApi{"user", "hi"}}, std::nullopt);
    us = rt.block_on([&]() -> asio::awaitable<std::vector<double>> {
      std::vector<double> out;
      out.reserve(kLines);
      for (int i = 0; i <= kLines; ++i) {
        auto item = co_await stream.next();
        if (!item || !*item || (*item)->is_done()) break;
        out.push_back(static_cast<double>(now_ns() - std::stoll((*item)->text)) / 1000.0);
      }
      co_return out;
    }());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["tokens"] = static_cast<double>(us.size());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
}
// Each repetition streams its own reply; the median of the repetitions' figures is what to read.
BENCHMARK(BM_LineToToken)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly()
    ->Unit(benchmark::kMillisecond);

}  // namespace
