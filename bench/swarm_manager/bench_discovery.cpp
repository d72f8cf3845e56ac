// A discovery exchange draining 256 waiting heartbeats (target: 5 ms or less): for new peers
// (each registered) and for known ones (each refreshed). Broadcast never leaves a private
// network namespace: the program re-executes itself through `unshare -rn` and reports a skip
// where namespaces are refused.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/log.h"
#include "support/netns.h"
#include "swarm_manager/swarm_manager.h"

namespace {

using namespace tessaly;
using namespace tessaly::swarm_manager;

constexpr int kWaiting = 256;

class Sender {
 public:
  Sender() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    // Room for every waiting datagram on the receiving side.
    const int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  ~Sender() { ::close(fd_); }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  void send(const std::string& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDiscoveryPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
};

std::vector<std::string> heartbeats(int round) {
  std::vector<std::string> out;
  out.reserve(kWaiting);
  for (int i = 0; i < kWaiting; ++i) {
    out.push_back(
        write_heartbeat(Heartbeat{"peer-" + std::to_string(round) + "-" + std::to_string(i),
                                  "bench", NodeType::Desktop, now_utc()}));
  }
  return out;
}

// New peers go into a fresh table each round, as on a node that has just started; known peers
// are the ones of the first round, refreshed.
void drain(benchmark::State& state, bool new_peers) {
  log::Logger::instance().install(log::Filter::nothing(), false);
  const Sender sender;
  const NodeInfo own = own_node(std::string("bench"));
  const auto waiting = heartbeats(0);
  auto m = std::make_unique<SwarmManager>();
  if (auto r = m->initialize_discovery(kDiscoveryPort); !r) {
    state.SkipWithError(r.error().message().c_str());
    return;
  }
  std::size_t nodes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (new_peers) {
      m.reset();
      m = std::make_unique<SwarmManager>();
      if (auto r = m->initialize_discovery(kDiscoveryPort); !r) {
        state.SkipWithError(r.error().message().c_str());
        break;
      }
    }
    for (const auto& h : waiting) sender.send(h);
    state.ResumeTiming();
    auto outcome = m->discover_as(own);
    benchmark::DoNotOptimize(outcome);
    nodes = outcome.node_count;
  }
  // Nodes in the table after the last exchange (datagrams beyond the receive buffer are lost).
  state.counters["nodes"] = static_cast<double>(nodes);
}

void BM_DiscoveryNewPeers(benchmark::State& state) { drain(state, true); }
void BM_DiscoveryKnownPeers(benchmark::State& state) { drain(state, false); }
BENCHMARK(BM_DiscoveryNewPeers)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DiscoveryKnownPeers)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!testing::in_netns()) {
    std::string why;
    const auto launcher = testing::netns_launcher(&why);
    if (!launcher) {
      std::printf("bench_discovery skipped: %s\n", why.c_str());
      return 0;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    auto r = testing::run_in_netns(*launcher, std::filesystem::read_symlink("/proc/self/exe"), args,
                                   std::chrono::milliseconds(600'000));
    std::fputs(r.err.c_str(), stderr);
    std::fputs(r.out.c_str(), stdout);
    return r.exit_status;
  }
  if (auto error = testing::setup_loopback_broadcast()) {
    std::fprintf(stderr, "namespace set-up failed: %s\n", error->c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
