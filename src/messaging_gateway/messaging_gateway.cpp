/*
 * Lists the names of registered channels that report themselves active; with no channels
 * registered, the list is empty.
 */
#include "messaging_gateway/messaging_gateway.h"

namespace tessaly::messaging_gateway {

std::vector<std::string> MessagingGateway::active_channels() const {
  std::vector<std::string> names;
  for (const auto& [name, channel] : channels_) {
    if (channel->is_active()) names.push_back(name);
  }
  return names;
}

}  // namespace tessaly::messaging_gateway
