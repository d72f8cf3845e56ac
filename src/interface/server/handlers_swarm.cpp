/*
 * Serves swarm discovery and peer listing as JSON. Each handler holds the swarm manager's lock
 * until its answer is built. Discover turns the manager's discovery outcome into an error, partial
 * or success answer. Peers lists every known node with its type and status as text, adds the
 * swarm's counters, and names itself by the first online node or by an id built from the host
 * name.
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "interface/server/handlers.h"
#include "swarm_manager/swarm_manager.h"

namespace tessaly::interface::server {

namespace {

constexpr std::string_view kTarget = "tessaly::interface::server";

// The peers answer's own id: the first Online node, else this host (not the discovery form).
std::string peers_node_id(const std::vector<const swarm_manager::NodeInfo*>& nodes) {
  // For example, nodes "a" Offline and "b" Online give "b". With no online node and no readable
  // host name, the result is "tessaly-unknown".
  for (const auto* node : nodes) {
    if (node->status == swarm_manager::NodeStatus::Online) return node->id;
  }
  const auto host = swarm_manager::read_host_name();
  return "tessaly-" + (host ? *host : std::string("unknown"));
}

}  // namespace

// The whole exchange runs under the manager's mutex; its socket never blocks.
asio::awaitable<Response> handle_swarm_discover(AppState state, Request) {
  TLOG_INFO(kTarget, "Swarm discover broadcast triggered");
  auto manager = co_await state.swarm_manager->lock();
  // Discovery runs entirely inside the lock, so a second discover or peers request waits until
  // this one has finished.
  const swarm_manager::DiscoveryOutcome outcome = manager->discover();
  using Kind = swarm_manager::DiscoveryOutcome::Kind;
  // There is no default case. A kCompleted outcome falls through to the success answer below.
  switch (outcome.kind) {
    case Kind::kInitFailed:
      co_return json_answer(
          {{"message", fmt::format("Failed to initialize discovery: {}", outcome.error)},
           {"status", "error"}});
    // The partial answer carries only the error text and leaves out the node count and node id.
    case Kind::kBroadcastFailed:
      co_return json_answer(
          {{"message",
            fmt::format("Broadcast sent but peer listening had issues: {}", outcome.error)},
           {"status", "partial"}});
    case Kind::kCompleted:
      break;
  }
  co_return json_answer({{"known_peers", outcome.node_count},
                         {"message", "Discovery broadcast sent"},
                         {"node_id", outcome.node_id},
                         {"status", "success"}});
}

asio::awaitable<Response> handle_swarm_peers(AppState state, Request) {
  TLOG_INFO(kTarget, "Swarm peers request");
  auto manager = co_await state.swarm_manager->lock();
  // These node pointers are read only while `manager` still holds the lock, and that holds until
  // the answer is returned.
  const auto nodes = manager->get_nodes();
  nlohmann::json peers = nlohmann::json::array();
  for (const auto* node : nodes) {
    peers.push_back({{"capabilities", node->capabilities},
                     {"id", node->id},
                     {"name", node->name},
                     {"node_type", std::string(swarm_manager::to_text(node->node_type))},
                     {"status", std::string(swarm_manager::to_text(node->status))}});
  }
  // The counters are read under the same lock as the node list, so no other handler can change
  // either one in between.
  const swarm_manager::SwarmState& s = manager->state();
  // `peer_count` is the number of listed nodes, which is separate from `total_nodes` in
  // `swarm_state`.
  co_return json_answer({{"node_id", peers_node_id(nodes)},
                         {"peer_count", nodes.size()},
                         {"peers", std::move(peers)},
                         {"status", "success"},
                         {"swarm_state",
                          {{"active_nodes", s.active_nodes},
                           {"completed_tasks", s.completed_tasks},
                           {"efficiency", s.swarm_efficiency},
                           {"total_nodes", s.total_nodes},
                           {"total_tasks", s.total_tasks}}}});
}

}  // namespace tessaly::interface::server
