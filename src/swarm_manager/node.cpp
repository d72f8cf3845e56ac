/*
 * Gives node kinds their text through json::enum_name and node states theirs through a switch,
 * which returns an empty view for a value outside it.
 */
#include "swarm_manager/node.h"

namespace tessaly::swarm_manager {

std::string_view to_text(NodeType type) { return json::enum_name(type); }

std::string_view to_text(NodeStatus status) {
  switch (status) {
    case NodeStatus::Online:
      return "Online";
    case NodeStatus::Offline:
      return "Offline";
    case NodeStatus::Connecting:
      return "Connecting";
    case NodeStatus::Error:
      return "Error";
  }
  return {};
}

}  // namespace tessaly::swarm_manager
