// Concurrent plain chat calls against the loopback fake server, with keep-alive: throughput,
// per-call latency (an upper bound on the client's own overhead), connections and threads. The
// server runs in a child process, so its threads do not share this process's locks; a bare
// curl-multi loop making the same calls over as many connections is the baseline of the same
// run, and `ratio` is the client's rate over the baseline's. CPU (user + system) and context
// switches per call are the whole process's over each phase: the two phases never overlap, and
// the server's own costs are in another process.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "cloud_node/cloud_node.h"
#include "common/runtime.h"
#include "support/fake_model_server.h"

namespace {

using namespace tessaly;

// The fake server in a child process, stopped (SIGTERM) and reaped on destruction; or the one
// already running at TESSALY_BENCH_SERVER (a base URL), which the load tools share.
class ServerProcess {
 public:
  ServerProcess() {
    if (const char* given = std::getenv("TESSALY_BENCH_SERVER"); given != nullptr && *given != 0) {
      url_ = given;
      return;
    }
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      testing::FakeModelServer server(testing::FakeModelServer::Options{.threads = 4});
      server.on("/v1/chat/completions", testing::Reply::json(200, testing::chat_reply_json("ok")));
      const std::string url = server.base_url() + "\n";
      if (::write(fds[1], url.data(), url.size()) < 0) ::_exit(1);
      ::close(fds[1]);
      ::pause();
      ::_exit(0);
    }
    ::close(fds[1]);
    char buf[256];
    ssize_t n = 0;
    while (pid_ > 0 && url_.find('\n') == std::string::npos &&
           (n = ::read(fds[0], buf, sizeof buf)) > 0) {
      url_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (!url_.empty()) url_.pop_back();
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  const std::string& base_url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

constexpr const char* kBody =
    R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false})";

struct Figures {
  double per_second = 0;
  double p50_us = 0;
};

// This process's CPU time and context switches so far.
struct Usage {
  double cpu_us = 0;
  double switches = 0;

  static Usage now() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    auto us = [](const timeval& tv) {
      return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec);
    };
    return Usage{us(ru.ru_utime) + us(ru.ru_stime),
                 static_cast<double>(ru.ru_nvcsw) + static_cast<double>(ru.ru_nivcsw)};
  }
  Usage& operator+=(const Usage& o) {
    cpu_us += o.cpu_us;
    switches += o.switches;
    return *this;
  }
  Usage operator-(const Usage& o) const { return Usage{cpu_us - o.cpu_us, switches - o.switches}; }
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The baseline: one curl multi handle, `slots` easy handles each re-added as soon as it is done.
Figures bare_curl_multi(const std::string& url, int slots, int calls) {
  CURLM* multi = curl_multi_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer key");
  headers = curl_slist_append(headers, "Expect:");
  std::string sink;
  auto write = +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; };
  std::vector<CURL*> easies;
  std::vector<std::chrono::steady_clock::time_point> started(static_cast<std::size_t>(slots));
  std::vector<double> lat;
  int issued = 0;
  auto add = [&](std::size_t i) {
    started[i] = std::chrono::steady_clock::now();
    curl_multi_add_handle(multi, easies[i]);
    ++issued;
  };
  for (int i = 0; i < slots; ++i) {
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, kBody);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<char*>(static_cast<std::uintptr_t>(i)));
    easies.push_back(e);
  }
  const auto begin = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < easies.size(); ++i) add(i);
  int running = 0;
  while (static_cast<int>(lat.size()) < calls) {
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      char* priv = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
      const auto i = static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(priv));
      lat.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started[i])
              .count());
      curl_multi_remove_handle(multi, m->easy_handle);
      if (issued < calls) add(i);
    }
    if (static_cast<int>(lat.size()) < calls) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  for (CURL* e : easies) curl_easy_cleanup(e);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  return Figures{static_cast<double>(calls) / seconds, percentile(lat, 0.5)};
}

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
  ServerProcess server;
  if (server.base_url().empty()) {
    state.SkipWithError("the server process did not start");
    return;
  }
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
  double client_seconds = 0;
  double bare_seconds = 0;
  std::vector<double> bare_p50;
  Usage client_usage;
  Usage bare_usage;
  const std::string url = server.base_url() + "/v1/chat/completions";
  for (auto _ : state) {
    // The baseline alternates with the client, so both see the same machine.
    const auto bare_before = Usage::now();
    const auto bare = bare_curl_multi(url, kSlots, kSlots * kCallsPerSlot);
    bare_usage += Usage::now() - bare_before;
    bare_seconds += static_cast<double>(kSlots * kCallsPerSlot) / bare.per_second;
    bare_p50.push_back(bare.p50_us);
    const auto client_before = Usage::now();
    const auto begin = std::chrono::steady_clock::now();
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
    client_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    client_usage += Usage::now() - client_before;
    if (threads_after_warmup < 0) threads_after_warmup = thread_count();
  }
  const double calls = static_cast<double>(state.iterations() * kSlots * kCallsPerSlot);
  state.counters["client_per_s"] = calls / client_seconds;
  state.counters["bare_per_s"] = calls / bare_seconds;
  state.counters["ratio"] = bare_seconds / client_seconds;
  state.counters["bare_p50_us"] = percentile(bare_p50, 0.5);
  state.counters["cpu_us_per_call"] = client_usage.cpu_us / calls;
  state.counters["bare_cpu_us_per_call"] = bare_usage.cpu_us / calls;
  state.counters["cpu_ratio"] = client_usage.cpu_us / bare_usage.cpu_us;
  state.counters["switches_per_call"] = client_usage.switches / calls;
  state.counters["bare_switches_per_call"] = bare_usage.switches / calls;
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
