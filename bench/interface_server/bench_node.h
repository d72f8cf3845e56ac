// What the chat benchmarks share: a node serving its routes on a loopback port of its own, with
// real stores in a temporary directory and one model on a fake endpoint; an HTTP/1.1 client
// connection on a plain Asio socket; a latency histogram; and the process's figures from /proc.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime.h"
#include "common/task_group.h"
#include "interface/server/server.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace tessaly::bench {

namespace server = interface::server;
using asio::ip::tcp;

// Steady-clock nanoseconds counted from the clock's own epoch, so only the difference of two
// readings means anything.
inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Log-linear buckets over microseconds: exact below 1,024 us, then 512 buckets per power of
// two (within 0.2 %), up to hours.
class Histogram {
 public:
  // Converts to whole microseconds, clamping negative durations to 0; any value past the last
  // bucket is counted in the last bucket.
  void add(std::int64_t ns) {
    const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(0, ns / 1000));
    ++buckets_[std::min(index(us), buckets_.size() - 1)];
    ++count_;
  }
  std::uint64_t count() const { return count_; }
  // Adds bucket by bucket, which works because every Histogram is built with the same fixed bucket
  // count.
  void merge(const Histogram& other) {
    for (std::size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
    count_ += other.count_;
  }
  // The lower bound (in microseconds) of the bucket holding quantile `q`.
  double quantile_us(double q) const {
    if (count_ == 0) return 0;
    // Zero-based rank of the wanted sample, truncated: with 100 samples and q = 0.99, 0.99 * 99 =
    // 98.01 gives rank 98, the 99th smallest, found as the first bucket whose running total passes
    // 98.
    const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(count_ - 1));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
      seen += buckets_[i];
      if (seen > rank) return static_cast<double>(value(i));
    }
    // Reached only when the rank is at least count_, as with q above 1.
    return static_cast<double>(value(buckets_.size() - 1));
  }

 private:
  // Above 1,023, shift keeps the top ten bits, so us >> shift lies in 512..1023. For example,
  // 3,000 us has bit width 12, so shift is 2, 3000 >> 2 = 750, and the index is 1024 + 512 + 238 =
  // 1774.
  static std::size_t index(std::uint64_t us) {
    if (us < 1024) return us;
    const int shift = std::bit_width(us) - 10;
    return 1024 + static_cast<std::size_t>(shift - 1) * 512 + ((us >> shift) - 512);
  }
  // Inverse of index: 1774 gives shift (750 / 512) + 1 = 2 and (512 + 238) << 2 = 3000, the
  // bucket's lower bound.
  static std::uint64_t value(std::size_t i) {
    if (i < 1024) return i;
    const std::size_t shift = (i - 1024) / 512 + 1;
    return (512 + (i - 1024) % 512) << shift;
  }

  // 1,024 exact buckets plus 40 bands of 512, which is 21,504 in all.
  std::vector<std::uint64_t> buckets_ = std::vector<std::uint64_t>(1024 + 40 * 512, 0);
  std::uint64_t count_ = 0;
};

// Counts the entries of /proc/self/task, one per thread of the process.
inline std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// statm's first field is the total size and its second the resident size, both in pages; a failed
// read leaves both at 0, so the result is 0.
inline std::size_t rss_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The node: its server on 127.0.0.1 (a port of its own), its workers, and the fake endpoint.
class Node {
 public:
  explicit Node(testing::FakeModelServer& endpoint, std::size_t workers = 0)
      : Node(endpoint.base_url(), workers) {}
  // An endpoint at `base_url` ("http://127.0.0.1:PORT"), served elsewhere.
  explicit Node(const std::string& base_url, std::size_t workers = 0) : runtime_(workers) {
    testing::clear_proxy_environment();
    auto history = chat_history::ChatHistory::open(dir_ / "chat");
    auto memory = memory_store::MemoryStore::with_storage_path((dir_ / "memory").string());
    // Either store failing to open throws, so no server is started on a half-built state.
    if (!history || !memory) throw std::runtime_error("stores");
    cloud_node::CloudNodeConfig config;
    cloud_node::LlmEndpoint e;
    e.name = "main";
    e.base_url = base_url;
    e.default_model = "m";
    e.timeout_secs = 120;
    e.max_retries = 0;
    e.enabled = true;
    config.endpoints = {e};
    config.default_endpoint = "main";
    auto node = cloud_node::CloudNode::create(runtime_.next_executor(), std::move(config));
    if (!node) throw std::runtime_error("endpoint client");
    node_ = *node;
    auto router = std::make_shared<cognitive_mesh::CognitiveRouter>(
        std::make_shared<cognitive_mesh::ModelRegistry>());
    // block_on runs the coroutine and waits for it on the calling thread.
    runtime_.block_on(router->set_cloud_node(node_));
    cognitive_mesh::ModelEntry model;
    model.id = model.display_name = "local";
    model.endpoint_name = "main";
    model.api_model = "m";
    model.capabilities = {cognitive_mesh::ModelCapability::General};
    runtime_.block_on(router->registry()->register_model(model));
    // The fields are positional, so their order must match AppState's declaration.
    server::AppState state{nullptr,
                           std::move(*memory),
                           nullptr,
                           nullptr,
                           std::move(*history),
                           router,
                           nullptr,
                           nullptr,
                           std::make_shared<config::TessalyConfig>(),
                           std::chrono::steady_clock::now()};
    std::promise<tcp::endpoint> bound;
    server::ServerOptions options;
    options.endpoint = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    // Captures this, which holds because the destructor waits for the server to end before any
    // member goes.
    options.executor_for = [this] { return asio::any_io_executor(runtime_.next_executor()); };
    options.on_listening = [&bound](const tcp::endpoint& at) { bound.set_value(at); };
    asio::co_spawn(
        strand_, server::start_server(std::move(state), options),
        asio::bind_cancellation_slot(
            cancel_.slot(), [this](std::exception_ptr, Result<void>) { ended_.set_value(); }));
    // Blocks until on_listening reports the port the system chose for port 0.
    address_ = bound.get_future().get();
  }
  ~Node() {
    // Cancellation is emitted on the strand the server was spawned on; the wait that follows ends
    // when the completion handler sets ended_, and only then is the endpoint client's HTTP shut
    // down.
    asio::post(strand_, [this] { cancel_.emit(asio::cancellation_type::terminal); });
    ended_.get_future().get();
    runtime_.block_on(node_->http().shutdown());
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const tcp::endpoint& address() const { return address_; }
  // runtime_.size() is reached through a const_cast on runtime_.
  std::size_t workers() const { return const_cast<Runtime&>(runtime_).size(); }

 private:
  testing::TempDir dir_;
  Runtime runtime_;
  // Declared after runtime_, so it is built from it; members are destroyed in reverse order, so
  // the runtime stops before the temporary directory goes.
  asio::strand<Runtime::Executor> strand_{runtime_.next_executor()};
  asio::cancellation_signal cancel_;
  std::promise<void> ended_;
  std::shared_ptr<cloud_node::CloudNode> node_;
  tcp::endpoint address_;
};

// Builds a raw HTTP/1.1 POST whose content-length is the body's byte count; it sends no connection
// header, so the connection stays keep-alive by HTTP/1.1 default.
inline std::string post_text(std::string_view target, std::string_view body) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-type: application/json\r\n"
      "content-length: {}\r\n\r\n{}",
      target, body.size(), body);
}

}  // namespace tessaly::bench
