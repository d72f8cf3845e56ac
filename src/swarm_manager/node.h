// How a node of the swarm is described: its kind, its state and the record the node table keeps.
// Plain values; used by the swarm manager and the desktop node.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json_reader.h"

namespace tessaly::swarm_manager {

enum class NodeType { Desktop, Mobile, Cloud };
enum class NodeStatus { Online, Offline, Connecting, Error };

// The variant names exactly as written: "Desktop", "Online", ...
std::string_view to_text(NodeType type);
std::string_view to_text(NodeStatus status);

constexpr auto json_enum(json::Of<NodeType>) {
  return json::enumeration<NodeType>(
      "NodeType",
      {{"Desktop", NodeType::Desktop}, {"Mobile", NodeType::Mobile}, {"Cloud", NodeType::Cloud}});
}

struct NodeInfo {
  std::string id;
  std::string name;
  std::vector<std::string> capabilities;
  NodeType node_type = NodeType::Desktop;
  NodeStatus status = NodeStatus::Offline;
  friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

}  // namespace tessaly::swarm_manager
