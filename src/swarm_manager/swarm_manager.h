// The swarm manager: the table of known nodes, a performance record per node, the swarm
// counters and the UDP discovery socket. Discovery is one exchange per request: broadcast one
// heartbeat to 255.255.255.255:30303, then read the datagrams already waiting (at most 1,024),
// without waiting for more, and register every node seen for the first time. Nothing ever
// removes a node.
//
// Thread-safety: none of its own. The start command keeps the one manager behind an AsyncMutex;
// every call, the whole discovery exchange included, runs under it. The socket is non-blocking,
// so no call ever waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/time_text.h"
#include "swarm_manager/node.h"

namespace tessaly::swarm_manager {

inline constexpr std::uint16_t kDiscoveryPort = 30303;
inline constexpr std::size_t kReceiveBuffer = 1024;
inline constexpr std::size_t kMaxDatagramsPerExchange = 1024;

struct NodePerformance {
  std::string node_id;
  std::unordered_map<std::string, std::uint64_t> task_counts;
  std::uint64_t tasks_completed = 0;
  std::uint64_t tasks_failed = 0;
  double success_rate = 1.0;
  Timestamp last_seen;
  std::uint32_t failures_in_row = 0;
};

struct SwarmState {
  std::size_t total_nodes = 0;
  std::size_t active_nodes = 0;
  std::uint64_t total_tasks = 0;
  std::uint64_t completed_tasks = 0;
  std::uint64_t failed_tasks = 0;
  double swarm_efficiency = 1.0;
  Timestamp last_updated;
};

// "SwarmState { total_nodes: 0, ..., swarm_efficiency: 1.0, last_updated: 2025-...Z }".
std::string to_text(const SwarmState& state);

// The discovery datagram; written compact with its members in this order.
struct Heartbeat {
  std::string node_id;
  std::string node_name;
  NodeType node_type = NodeType::Desktop;
  Timestamp timestamp;
};
constexpr auto json_record(json::Of<Heartbeat>) {
  return json::record("Heartbeat", json::field("node_id", &Heartbeat::node_id),
                      json::field("node_name", &Heartbeat::node_name),
                      json::field("node_type", &Heartbeat::node_type),
                      json::field("timestamp", &Heartbeat::timestamp));
}
std::string write_heartbeat(const Heartbeat& heartbeat);
// A valid heartbeat is exactly one JSON object with the four members (others are ignored).
std::optional<Heartbeat> read_heartbeat(std::string_view bytes);

// The own node as discovery describes it: name = host name (lossy UTF-8), "tessaly" when it
// cannot be read; id = "tessaly-" + name; type Desktop, status Online.
NodeInfo own_node(const std::optional<std::string>& host_name);
// The operating system's host name, or nothing when it cannot be read.
std::optional<std::string> read_host_name();

// How one discovery exchange ended.
struct DiscoveryOutcome {
  enum class Kind { kCompleted, kInitFailed, kBroadcastFailed };
  Kind kind = Kind::kCompleted;
  std::string error;           // the failure's text
  std::string node_id;         // completed: the own discovery id
  std::size_t node_count = 0;  // completed: nodes in the table afterwards
};

class SwarmManager {
 public:
  // Empty tables, zero counters, efficiency 1.0, no socket. Does no I/O.
  SwarmManager();
  ~SwarmManager();
  SwarmManager(const SwarmManager&) = delete;
  SwarmManager& operator=(const SwarmManager&) = delete;
  SwarmManager(SwarmManager&& other) noexcept;
  SwarmManager& operator=(SwarmManager&& other) noexcept;

  // Every node of the table, in the table's order.
  std::vector<const NodeInfo*> get_nodes() const;
  // Stores the node as Online under its id (replacing an earlier one), updates the counters
  // and gives it a fresh performance record.
  void register_node(NodeInfo node);

  // Binds a new IPv4 UDP socket to 0.0.0.0:`port` with broadcast on, non-blocking, and keeps it
  // in place of the held one. Errors carry the system's text and number ("... (os error N)").
  Result<void> initialize_discovery(std::uint16_t port);
  // Sends one heartbeat of `own` to 255.255.255.255:30303; succeeds without sending when no
  // socket is held.
  Result<void> broadcast_heartbeat(const NodeInfo& own);
  // Reads the waiting datagrams until the first receive failure, at most `max_datagrams` of
  // them (the rest stay queued); refreshes known nodes and registers new ones.
  void listen_for_peers(std::size_t max_datagrams = kMaxDatagramsPerExchange);
  // The whole exchange for the running host.
  DiscoveryOutcome discover();
  // The whole exchange for a given own node. A port already in use (by the held socket, after
  // the first exchange) is no failure: the exchange goes on with the socket held, if any.
  DiscoveryOutcome discover_as(const NodeInfo& own);

  const std::unordered_map<std::string, NodeInfo>& nodes() const { return nodes_; }
  const std::unordered_map<std::string, NodePerformance>& performance() const {
    return performance_;
  }
  const SwarmState& state() const { return state_; }
  bool has_socket() const { return socket_.has_value(); }

 private:
  // `initialize_discovery` with the failure's errno, 0 on success.
  int open_discovery_socket(std::uint16_t port);

  std::unordered_map<std::string, NodeInfo> nodes_;
  std::unordered_map<std::string, std::string> routes_;
  std::unordered_map<std::string, std::vector<std::string>> groups_;
  std::unordered_map<std::string, NodePerformance> performance_;
  std::optional<int> socket_;  // file descriptor
  SwarmState state_;
};

}  // namespace tessaly::swarm_manager
