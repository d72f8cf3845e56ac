/*
 * Keeps the node table, one performance record per node and the swarm counters, and owns the
 * descriptor of the discovery socket. register_node stores the node as Online, recounts
 * total_nodes, bumps active_nodes and last_updated, and replaces the node's performance record
 * with a fresh one. The move operations take the descriptor and leave the source without one, so
 * the source's destructor does not close it as well.
 */
#include "swarm_manager/swarm_manager.h"

#include <fmt/format.h>
#include <unistd.h>

#include <utility>

#include "common/log.h"

namespace tessaly::swarm_manager {
namespace {
constexpr const char* kTarget = "tessaly::swarm_manager";

// Shortest decimal form that reads back exactly, with at least one fraction digit.
std::string float_text(double v) {
  // fmt writes the shortest form that reads back exactly. For example, 1 becomes "1" and then
  // "1.0". Forms such as "0.5", "1e+20", "nan" and "inf" already contain one of the searched
  // characters and stay as they are.
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}
}  // namespace

std::string to_text(const SwarmState& s) {
  return fmt::format(
      "SwarmState {{ total_nodes: {}, active_nodes: {}, total_tasks: {}, completed_tasks: {}, "
      "failed_tasks: {}, swarm_efficiency: {}, last_updated: {} }}",
      s.total_nodes, s.active_nodes, s.total_tasks, s.completed_tasks, s.failed_tasks,
      float_text(s.swarm_efficiency), format_rfc3339(s.last_updated));
}

SwarmManager::SwarmManager() { state_.last_updated = now_utc(); }

SwarmManager::~SwarmManager() {
  if (socket_) ::close(*socket_);
}

SwarmManager::SwarmManager(SwarmManager&& other) noexcept
    : nodes_(std::move(other.nodes_)),
      routes_(std::move(other.routes_)),
      groups_(std::move(other.groups_)),
      performance_(std::move(other.performance_)),
      socket_(std::exchange(other.socket_, std::nullopt)),
      state_(other.state_) {}

SwarmManager& SwarmManager::operator=(SwarmManager&& other) noexcept {
  if (this != &other) {
    // The held descriptor is closed before the other's replaces it, so assigning over a manager
    // that holds a socket does not leave it open.
    if (socket_) ::close(*socket_);
    nodes_ = std::move(other.nodes_);
    routes_ = std::move(other.routes_);
    groups_ = std::move(other.groups_);
    performance_ = std::move(other.performance_);
    socket_ = std::exchange(other.socket_, std::nullopt);
    state_ = other.state_;
  }
  return *this;
}

std::vector<const NodeInfo*> SwarmManager::get_nodes() const {
  std::vector<const NodeInfo*> out;
  out.reserve(nodes_.size());
  for (const auto& [id, node] : nodes_) out.push_back(&node);
  return out;
}

void SwarmManager::register_node(NodeInfo node) {
  TLOG_INFO(kTarget, "Registering node: {} ({})", node.name, to_text(node.node_type));
  node.status = NodeStatus::Online;
  // The id is copied before the node is moved into the table, because it is needed again as the
  // key of the performance record.
  std::string id = node.id;
  nodes_.insert_or_assign(id, std::move(node));
  state_.total_nodes = nodes_.size();
  state_.active_nodes += 1;
  state_.last_updated = now_utc();
  NodePerformance perf;
  perf.node_id = id;
  perf.last_seen = now_utc();
  performance_.insert_or_assign(std::move(id), std::move(perf));
}

}  // namespace tessaly::swarm_manager
