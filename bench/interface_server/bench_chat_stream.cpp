// Streamed relay: 1,000 streams open at once, the endpoint sending one piece every 10 ms on
// each, every piece carrying the steady-clock time of its send. The client takes the delay of
// every piece (endpoint send to client receive, one monotonic clock) into a histogram.
//
// Two runs of the same load: first the client reads the endpoint's streams itself (the
// baseline: endpoint, client and loopback alone), then it reads POST /chat/stream from the node,
// which relays the same streams. Printed side by side with the difference: delay p50 and p99,
// the most streams open at once, the process's threads and resident memory per open stream
// (targets for the node: relay p99 <= 1 ms, thread count unchanged, RSS growth <= 64 KiB per
// open stream, every stream open at once).
//
// The endpoint runs in a child process of its own, so that its threads and its memory per
// connection stay out of the figures, and it costs one send per piece, so that its own work
// takes little of the machine the node runs on; the client reads on two threads of its own,
// one read per piece.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <limits>
#include <mutex>
#include <queue>
#include <random>
#include <thread>
#include <unordered_map>

#include "bench_node.h"

namespace {

using namespace tessaly;
using namespace tessaly::bench;

constexpr int kStreams = 1000;
constexpr int kPieces = 100;
constexpr std::chrono::milliseconds kGap{10};
// From each request to its first piece: every stream is open before the first piece comes.
constexpr std::chrono::milliseconds kOpening{3000};
// Connections opened and not yet answered, at most: under the node's listen backlog of 128.
constexpr int kInFlight = 64;
// A run that has not ended by then is stopped.
constexpr std::chrono::seconds kRunBound{60};
// Threads of the client and of the endpoint: each well below one busy core at the peak.
constexpr std::size_t kClientThreads = 2;
constexpr std::size_t kEndpointThreads = 2;

// The endpoint's work: every request, each on a connection of its own, is answered with an
// event stream: the head at once, then after kOpening (and a random part of kGap) a piece
// every kGap on a fixed schedule,
// each stamped with the steady clock just before its send, then the end marker and a close.
// Each thread serves the connections it accepts with an epoll set and a queue of due pieces, so
// a piece costs it one send and its figure stays small beside the node's.
class PacedEndpoint {
 public:
  explicit PacedEndpoint(std::size_t threads) {
    const std::string piece = testing::chunk_line(testing::kSendTimeMarker);
    const auto marker = piece.find(testing::kSendTimeMarker);
    before_ = piece.substr(0, marker);
    after_ = piece.substr(marker + testing::kSendTimeMarker.size());
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
        ::listen(listener_, SOMAXCONN) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      throw std::runtime_error("endpoint socket");
    }
    port_ = ntohs(at.sin_port);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
  }
  ~PacedEndpoint() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    ::close(listener_);
  }
  PacedEndpoint(const PacedEndpoint&) = delete;
  PacedEndpoint& operator=(const PacedEndpoint&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  struct Connection {
    explicit Connection(int f) : fd(f) {}
    ~Connection() { ::close(fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    int fd;
    std::string in;
    std::string out;  // what the socket did not take yet
    bool answered = false;
    int sent = 0;
  };
  using Due = std::pair<std::int64_t, Connection*>;

  static constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";

  // Sends now what the socket takes; the rest waits for it to drain.
  static void send(int epoll, Connection& c, std::string_view bytes) {
    if (c.out.empty()) {
      const ssize_t n = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
      if (bytes.empty()) return;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT;
      ev.data.ptr = &c;
      ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &ev);
    }
    c.out.append(bytes);
  }
  static void flush(int epoll, Connection& c) {
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) c.out.erase(0, static_cast<std::size_t>(n));
    if (!c.out.empty()) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &c;
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &ev);
  }
  // Whether the request (head and its Content-Length body) is all in.
  static bool request_complete(const std::string& in) {
    const auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t length = 0;
    std::string head = in.substr(0, end);
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (const auto at = head.find("content-length:"); at != std::string::npos) {
      const char* digits = head.c_str() + at + 15;
      while (*digits == ' ') ++digits;
      std::from_chars(digits, head.c_str() + head.size(), length);
    }
    return in.size() >= end + 4 + length;
  }

  void serve() {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event listen_event{};
    listen_event.events = EPOLLIN | EPOLLEXCLUSIVE;
    listen_event.data.ptr = nullptr;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener_, &listen_event);
    std::unordered_map<Connection*, std::unique_ptr<Connection>> open;
    std::priority_queue<Due, std::vector<Due>, std::greater<>> due;
    std::array<epoll_event, 128> ready{};
    std::array<char, 4096> buffer{};
    std::string piece;
    std::minstd_rand random(
        static_cast<std::uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
    std::uniform_int_distribution<std::int64_t> phase(0,
                                                      std::chrono::nanoseconds(kGap).count() - 1);
    while (!stop_) {
      const std::int64_t now = now_ns();
      while (!due.empty() && due.top().first <= now) {
        const auto [at, c] = due.top();
        due.pop();
        if (c->sent < kPieces) {
          piece.assign(before_);
          piece.append(std::to_string(now_ns())).append(after_);
          send(epoll, *c, piece);
          ++c->sent;
          due.emplace(at + std::chrono::nanoseconds(kGap).count(), c);
        } else {
          send(epoll, *c, "data: [DONE]\n\n");
          ::shutdown(c->fd, SHUT_WR);
          open.erase(c);
        }
      }
      const std::int64_t wait =
          due.empty() ? 100'000'000 : std::max<std::int64_t>(0, due.top().first - now_ns());
      const timespec timeout{static_cast<time_t>(wait / 1'000'000'000),
                             static_cast<long>(wait % 1'000'000'000)};
      const int n =
          ::epoll_pwait2(epoll, ready.data(), static_cast<int>(ready.size()), &timeout, nullptr);
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Connection*>(ready[static_cast<std::size_t>(i)].data.ptr);
        if (c == nullptr) {
          for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) break;
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto made = std::make_unique<Connection>(fd);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = made.get();
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
            open.emplace(made.get(), std::move(made));
          }
          continue;
        }
        if ((ready[static_cast<std::size_t>(i)].events & EPOLLOUT) != 0) flush(epoll, *c);
        if ((ready[static_cast<std::size_t>(i)].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0)
          continue;
        const ssize_t got = ::recv(c->fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
          if (got < 0 && errno == EAGAIN) continue;
          // The reader has gone: its pieces stop.
          std::priority_queue<Due, std::vector<Due>, std::greater<>> kept;
          for (; !due.empty(); due.pop()) {
            if (due.top().second != c) kept.push(due.top());
          }
          due.swap(kept);
          open.erase(c);
          continue;
        }
        if (c->answered) continue;
        c->in.append(buffer.data(), static_cast<std::size_t>(got));
        if (!request_complete(c->in)) continue;
        c->answered = true;
        send(epoll, *c, kHead);
        // Streams that start together still send at their own moments within the gap, as
        // independent answers would.
        due.emplace(now_ns() + std::chrono::nanoseconds(kOpening).count() +
                        static_cast<std::int64_t>(phase(random)),
                    c);
      }
    }
    ::close(epoll);
  }

  std::string before_;
  std::string after_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The endpoint in a child process of its own; the destructor ends it.
class EndpointProcess {
 public:
  EndpointProcess() {
    int port_pipe[2];
    int hold_pipe[2];
    if (::pipe2(port_pipe, O_CLOEXEC) != 0 || ::pipe2(hold_pipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::close(port_pipe[0]);
      ::close(hold_pipe[1]);
      serve(port_pipe[1], hold_pipe[0]);
      ::_exit(0);
    }
    ::close(port_pipe[1]);
    ::close(hold_pipe[0]);
    hold_ = hold_pipe[1];
    std::uint16_t port = 0;
    const bool got = ::read(port_pipe[0], &port, sizeof port) == sizeof port;
    ::close(port_pipe[0]);
    if (!got) throw std::runtime_error("endpoint did not start");
    port_ = port;
  }
  ~EndpointProcess() {
    ::close(hold_);
    // Bounded: a child that does not end by itself within 10 s is killed.
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  EndpointProcess(const EndpointProcess&) = delete;
  EndpointProcess& operator=(const EndpointProcess&) = delete;

  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }
  tcp::endpoint address() const {
    return tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_);
  }

 private:
  // In the child: serves until the parent closes `hold` (or goes away), at most ten minutes.
  static void serve(int port_out, int hold) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    PacedEndpoint endpoint(kEndpointThreads);
    const std::uint16_t port = endpoint.port();
    if (::write(port_out, &port, sizeof port) != sizeof port) return;
    ::close(port_out);
    pollfd p{hold, POLLIN, 0};
    (void)::poll(&p, 1, 600'000);
  }

  pid_t pid_ = -1;
  int hold_ = -1;
  std::uint16_t port_ = 0;
};

// What one client thread saw.
struct Tally {
  Histogram relay;
  std::uint64_t short_streams = 0;
};

// Streams between their first piece and their end, over every client thread.
struct Open {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  std::atomic<int> ended{0};
  // Streams whose answer has begun (or that ended before it did).
  std::atomic<int> answered{0};
  std::atomic<std::int64_t> first_open{std::numeric_limits<std::int64_t>::max()};
  std::atomic<std::int64_t> last_open{0};

  void opened(std::int64_t at) {
    std::int64_t f = first_open.load();
    while (at < f && !first_open.compare_exchange_weak(f, at)) {
    }
    std::int64_t l = last_open.load();
    while (at > l && !last_open.compare_exchange_weak(l, at)) {
    }
    const int n = now.fetch_add(1) + 1;
    int p = peak.load();
    while (n > p && !peak.compare_exchange_weak(p, n)) {
    }
  }
};

// The stamp after `prefix` in every complete piece of `raw`; the bytes used are dropped.
template <typename F>
void take_stamps(std::string& raw, std::string_view prefix, F&& stamp) {
  std::size_t used = 0;
  for (;;) {
    const auto at = raw.find(prefix, used);
    if (at == std::string::npos) break;
    const char* begin = raw.data() + at + prefix.size();
    const char* end = raw.data() + raw.size();
    std::int64_t sent = 0;
    const auto [stop, ec] = std::from_chars(begin, end, sent);
    if (stop == end) break;  // the stamp may go on in the next read
    if (ec == std::errc()) stamp(sent);
    used = static_cast<std::size_t>(stop - raw.data());
  }
  raw.erase(0, used);
}

// One client thread: its streams on an epoll set of its own, each read once whenever it is
// readable, so a piece costs the client one read.
class Reader {
 public:
  Reader(std::string_view prefix, Open& open, std::size_t expected)
      : prefix_(prefix), open_(open), expected_(expected), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) throw std::runtime_error("epoll_create1");
  }
  ~Reader() {
    for (auto& s : streams_) {
      if (s->fd >= 0) ::close(s->fd);
    }
    ::close(epoll_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // From another thread: a connected socket whose request has gone out.
  void add(int fd) {
    std::lock_guard lock(mutex_);
    streams_.push_back(std::make_unique<Stream>(fd));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = streams_.back().get();
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) throw std::runtime_error("epoll_ctl");
  }
  // A stream that will never come.
  void lost() { expected_.fetch_sub(1); }
  // Reads until every expected stream has ended, or until `bound`.
  void run(std::chrono::steady_clock::time_point bound) {
    std::array<epoll_event, 256> ready{};
    while (ended_ < expected_ && std::chrono::steady_clock::now() < bound) {
      const int n = ::epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), 100);
      // Sees every stream that `add` published.
      { std::lock_guard lock(mutex_); }
      for (int i = 0; i < n; ++i)
        read(*static_cast<Stream*>(ready[static_cast<std::size_t>(i)].data.ptr));
    }
  }
  Tally tally;

 private:
  struct Stream {
    explicit Stream(int f) : fd(f) {}
    int fd;
    std::string raw;
    int pieces = 0;
    bool first = true;
    bool answered = false;
  };

  void read(Stream& s) {
    const ssize_t n = ::recv(s.fd, buffer_.data(), buffer_.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (!std::exchange(s.answered, true)) open_.answered.fetch_add(1);
    if (n > 0) {
      const std::int64_t now = now_ns();
      s.raw.append(buffer_.data(), static_cast<std::size_t>(n));
      take_stamps(s.raw, prefix_, [&](std::int64_t sent) {
        tally.relay.add(now - sent);
        ++s.pieces;
        if (std::exchange(s.first, false)) open_.opened(now);
      });
      if (s.raw.find("data: [DONE]") == std::string::npos) return;
    }
    // The end, the connection's end, or a failed read.
    if (s.pieces != kPieces) ++tally.short_streams;
    if (!s.first) open_.now.fetch_sub(1);
    open_.ended.fetch_add(1);
    ::close(std::exchange(s.fd, -1));
    ++ended_;
  }

  std::string_view prefix_;
  Open& open_;
  std::atomic<std::size_t> expected_;
  std::size_t ended_ = 0;
  int epoll_;
  std::array<char, 16384> buffer_{};
  std::mutex mutex_;
  std::vector<std::unique_ptr<Stream>> streams_;
};

// A connected socket to `at` whose request has gone out, non-blocking from now on; -1 when
// that failed.
int open_stream(const tcp::endpoint& at, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const auto* address = reinterpret_cast<const sockaddr*>(at.data());
  std::size_t sent = 0;
  if (::connect(fd, address, static_cast<socklen_t>(at.size())) == 0) {
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }
  if (sent < request.size() || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Figures {
  Histogram relay;
  std::uint64_t errors = 0;
  int peak = 0;
  int sampled_open = 0;
  double opening_ms = 0;  // from the first stream's first piece to the last one's
  std::size_t threads_before = 0;
  std::size_t threads_during = 0;
  std::size_t rss_before = 0;
  std::size_t rss_during = 0;
  std::size_t heap_before = 0;
  std::size_t heap_during = 0;

  double p50() const { return relay.quantile_us(0.5); }
  double p99() const { return relay.quantile_us(0.99); }
  double kib_per_stream(std::size_t before, std::size_t during) const {
    if (sampled_open == 0) return 0;
    return (static_cast<double>(during) - static_cast<double>(before)) / 1024 / sampled_open;
  }
  double rss_per_stream() const { return kib_per_stream(rss_before, rss_during); }
  double heap_per_stream() const {
    return heap_during == 0 ? 0 : kib_per_stream(heap_before, heap_during);
  }
};

std::size_t heap_bytes() {
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Every request at once, their streams read by the client threads; the process's figures are
// sampled while the most streams are open.
Figures run(const tcp::endpoint& at, const std::vector<std::string>& requests,
            std::string_view prefix) {
  Open open;
  std::vector<std::unique_ptr<Reader>> readers;
  for (std::size_t i = 0; i < kClientThreads; ++i) {
    const std::size_t share =
        requests.size() / kClientThreads + (i < requests.size() % kClientThreads ? 1 : 0);
    readers.push_back(std::make_unique<Reader>(prefix, open, share));
  }
  const auto bound = std::chrono::steady_clock::now() + kRunBound;
  std::vector<std::thread> threads;
  for (auto& r : readers) threads.emplace_back([&r, bound] { r->run(bound); });
  Figures f;
  f.threads_before = thread_count();
  f.rss_before = rss_bytes();
  f.heap_before = heap_bytes();
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // A few connections at a time wait for their answer: more than the listen backlog holds
    // would see their connects dropped and retried a second later.
    while (static_cast<int>(i) - open.answered.load() - static_cast<int>(f.errors) >= kInFlight &&
           std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const int fd = open_stream(at, requests[i]);
    auto& reader = *readers[i % kClientThreads];
    if (fd < 0) {
      ++f.errors;
      open.ended.fetch_add(1);
      reader.lost();
      continue;
    }
    reader.add(fd);
  }
  while (open.ended.load() < static_cast<int>(requests.size()) &&
         std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (const int n = open.now.load(); n > f.sampled_open) {
      f.sampled_open = n;
      f.threads_during = thread_count();
      f.rss_during = rss_bytes();
      // Walking the heap holds every arena's lock: only once, with every stream open.
      if (n == static_cast<int>(requests.size())) f.heap_during = heap_bytes();
    }
  }
  for (auto& t : threads) t.join();
  f.peak = open.peak.load();
  if (open.last_open.load() > 0) {
    f.opening_ms = static_cast<double>(open.last_open.load() - open.first_open.load()) / 1e6;
  }
  for (const auto& r : readers) {
    f.relay.merge(r->tally.relay);
    f.errors += r->tally.short_streams;
  }
  f.errors += requests.size() - static_cast<std::size_t>(open.ended.load());
  return f;
}

// Four descriptors per stream in this process (client, node's server and endpoint sides).
void raise_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

void BM_StreamedRelay(benchmark::State& state) {
  raise_file_limit();
  // Before any thread of this process starts.
  EndpointProcess endpoint;
  Node node(endpoint.base_url());
  std::vector<std::string> direct;
  std::vector<std::string> relayed;
  for (int i = 0; i < kStreams; ++i) {
    direct.push_back(post_text("/v1/chat/completions",
                               R"({"model":"m","stream":true,"messages":[{"role":"user",)"
                               R"("content":"hi"}]})"));
    relayed.push_back(
        post_text("/chat/stream", fmt::format(R"({{"message":"hi","session_id":"s{}"}})", i)));
  }
  Figures base;
  Figures relay;
  for (auto _ : state) {
    base = run(endpoint.address(), direct, R"("content":")");
    relay = run(node.address(), relayed, "event: token\ndata: ");
  }
  fmt::print("\n{} streams, a piece every {} ms, {} pieces each, {} workers, {} client threads\n",
             kStreams, kGap.count(), kPieces, node.workers(), kClientThreads);
  fmt::print("{:>24} {:>12} {:>12} {:>12}\n", "", "endpoint", "tessaly", "added");
  auto row = [](std::string_view name, double b, double r, int precision) {
    fmt::print("{:>24} {:>12.{}f} {:>12.{}f} {:>12.{}f}\n", name, b, precision, r, precision, r - b,
               precision);
  };
  row("delay p50 (us)", base.p50(), relay.p50(), 0);
  row("delay p99 (us)", base.p99(), relay.p99(), 0);
  row("peak open streams", base.peak, relay.peak, 0);
  row("first pieces over (ms)", base.opening_ms, relay.opening_ms, 0);
  row("threads before", static_cast<double>(base.threads_before),
      static_cast<double>(relay.threads_before), 0);
  row("threads while open", static_cast<double>(base.threads_during),
      static_cast<double>(relay.threads_during), 0);
  row("RSS KiB per stream", base.rss_per_stream(), relay.rss_per_stream(), 1);
  row("heap KiB per stream", base.heap_per_stream(), relay.heap_per_stream(), 1);
  fmt::print(
      "RSS with tessaly: {:.1f} MiB before, {:.1f} MiB with {} streams open; pieces: {} and {}; "
      "errors: {} and {}\n",
      static_cast<double>(relay.rss_before) / 1048576,
      static_cast<double>(relay.rss_during) / 1048576, relay.sampled_open, base.relay.count(),
      relay.relay.count(), base.errors, relay.errors);
  state.counters["endpoint_p99_us"] = base.p99();
  state.counters["relay_p50_us"] = relay.p50();
  state.counters["relay_p99_us"] = relay.p99();
  state.counters["added_p99_us"] = relay.p99() - base.p99();
  state.counters["threads_added"] =
      static_cast<double>(relay.threads_during) - static_cast<double>(relay.threads_before);
  state.counters["peak_open"] = relay.peak;
  state.counters["rss_kib_per_stream"] = relay.rss_per_stream();
  state.counters["errors"] = static_cast<double>(base.errors + relay.errors);
}
BENCHMARK(BM_StreamedRelay)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
