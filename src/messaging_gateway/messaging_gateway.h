// The messaging gateway: the node's registry of message channels and peer connections. The node
// builds it empty and only counts its active channels; no channel implementation exists yet.
//
// Thread-safety: none; owned and read by the desktop node alone.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessaly::messaging_gateway {

// A message channel, used through owned objects.
class MessageChannel {
 public:
  virtual ~MessageChannel() = default;
  virtual Result<void> connect() = 0;
  virtual Result<void> send(std::string_view recipient, std::string_view text) = 0;
  virtual Result<void> disconnect() = 0;
  virtual bool is_active() const = 0;
};

struct PeerConnection {
  std::string peer_id;
  std::string address;
  std::uint16_t port = 0;
  bool connected = false;
};

class MessagingGateway {
 public:
  MessagingGateway() = default;

  // Names of the channels whose `is_active` is true, in map order.
  std::vector<std::string> active_channels() const;

 private:
  std::map<std::string, std::unique_ptr<MessageChannel>> channels_;
  std::map<std::string, PeerConnection> peers_;
};

}  // namespace tessaly::messaging_gateway
