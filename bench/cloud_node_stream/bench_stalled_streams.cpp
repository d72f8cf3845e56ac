// 500 streams open at once on one endpoint client, each reading one token and then stalled by
// its reader while the server has megabytes left to send. Reported: threads before and after
// (constant), the parser's largest buffer, and resident memory per stream (bounded: stalled
// transfers pause instead of buffering their bodies). The server is a one-thread poll loop
// writing one shared buffer, so its own memory stays out of the figures.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud_node/cloud_node.h"
#include "cloud_node/stream.h"
#include "common/runtime.h"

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

// Answers every request with an event stream of `budget` bytes, written as fast as each
// connection accepts them, then closes. Stops in its destructor.
class FloodServer {
 public:
  explicit FloodServer(std::size_t budget) : budget_(budget) {
    while (block_.size() < std::size_t{16} * 1024) {
      block_ += R"(data: {"id":"c","object":"chat.completion.chunk","created":1,"model":"m",)"
                R"("choices":[{"index":0,"delta":{"content":"token "}}]})"
                "\n\n";
    }
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_, 1024) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;  // port_ stays 0
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FloodServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& c : conns_) ::close(c.fd);
    if (listen_ >= 0) ::close(listen_);
  }
  bool ok() const { return port_ != 0; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  struct Conn {
    int fd;
    std::string request;
    bool writing = false;
    std::size_t sent = 0;  // body bytes
    std::string head;
  };

  void run() {
    // Bounded: the loop ends when stopped, and every poll waits at most 20 ms.
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (const auto& c : conns_) {
        fds.push_back({c.fd, static_cast<short>(c.writing ? POLLOUT : POLLIN), 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        for (int fd; (fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
          conns_.push_back(Conn{fd, {}, false, 0, {}});
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Conn& c = conns_[i - 1];
        if (!c.writing) {
          char buf[4096];
          const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
          if (n > 0) c.request.append(buf, static_cast<std::size_t>(n));
          const auto end = c.request.find("\r\n\r\n");
          const auto cl = c.request.find("Content-Length: ");
          if (end != std::string::npos && cl != std::string::npos &&
              c.request.size() >= end + 4 + std::stoul(c.request.substr(cl + 16))) {
            c.writing = true;
            c.head =
                "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                "Connection: close\r\n\r\n";
          }
          continue;
        }
        while (c.sent < budget_) {
          // After a partial send the body goes on where it stopped, so lines stay whole.
          std::string_view out =
              c.head.empty() ? std::string_view(block_).substr(c.sent % block_.size()) : c.head;
          const ssize_t n = ::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          if (!c.head.empty()) {
            c.head.erase(0, static_cast<std::size_t>(n));
          } else {
            c.sent += static_cast<std::size_t>(n);
            if (static_cast<std::size_t>(n) < out.size()) break;  // partial: wait for room
          }
        }
      }
    }
  }

  std::size_t budget_;
  std::string block_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_StalledStreams(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  FloodServer server(std::size_t{64} * 1024 * 1024);
  if (!server.ok()) {
    state.SkipWithError("cannot listen on 127.0.0.1");
    return;
  }
  Runtime rt(2);
  cloud_node::LlmEndpoint e{"main", server.base_url(), std::nullopt, "m", 60, 0, true};
  auto node =
      *cloud_node::CloudNode::create(rt.next_executor(), cloud_node::CloudNodeConfig{{e}, "main"});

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
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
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
    // What the streams held goes back to the system, so that the next repetition's growth is
    // measured from the same footing rather than served from freed memory.
    ::malloc_trim(0);
  }
}
// Each repetition opens its own 500 streams; the median of the repetitions' figures is what to
// read.
BENCHMARK(BM_StalledStreams)
    ->Arg(500)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly()
    ->Unit(benchmark::kMillisecond);

}  // namespace
