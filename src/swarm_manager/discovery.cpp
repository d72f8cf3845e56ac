// The discovery exchange of the swarm manager: one heartbeat out, the waiting datagrams in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json_text.h"
#include "common/log.h"
#include "common/utf8.h"
#include "swarm_manager/swarm_manager.h"

namespace tessaly::swarm_manager {
namespace {
constexpr const char* kTarget = "tessaly::swarm_manager";
}  // namespace

std::string write_heartbeat(const Heartbeat& h) {
  nlohmann::ordered_json j;
  j["node_id"] = h.node_id;
  j["node_name"] = h.node_name;
  j["node_type"] = std::string(to_text(h.node_type));
  j["timestamp"] = format_rfc3339(h.timestamp);
  return json::compact(j);
}

std::optional<Heartbeat> read_heartbeat(std::string_view bytes) {
  // The reader also takes a record's positional array form; a heartbeat is an object only.
  const auto start = bytes.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || bytes[start] != '{') return std::nullopt;
  auto h = json::read<Heartbeat>(bytes);
  if (!h) return std::nullopt;
  return std::move(*h);
}

std::optional<std::string> read_host_name() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (::gethostname(buf.data(), buf.size()) != 0) return std::nullopt;
  buf.back() = '\0';
  return utf8::decode_lossy(std::string_view(buf.data()));
}

NodeInfo own_node(const std::optional<std::string>& host_name) {
  NodeInfo n;
  n.name = host_name ? *host_name : "tessaly";
  n.id = "tessaly-" + n.name;
  n.node_type = NodeType::Desktop;
  n.status = NodeStatus::Online;
  return n;
}

int SwarmManager::open_discovery_socket(std::uint16_t port) {
  TLOG_INFO(kTarget, "Initializing swarm discovery on port {}", port);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  const int on = 1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  if (socket_) ::close(*socket_);
  socket_ = fd;
  return 0;
}

Result<void> SwarmManager::initialize_discovery(std::uint16_t port) {
  if (const int err = open_discovery_socket(port); err != 0) return fail(os_error_text(err));
  return {};
}

Result<void> SwarmManager::broadcast_heartbeat(const NodeInfo& own) {
  if (!socket_) return {};
  const std::string payload =
      write_heartbeat(Heartbeat{own.id, own.name, own.node_type, now_utc()});
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(kDiscoveryPort);
  dest.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  if (::sendto(*socket_, payload.data(), payload.size(), 0,
               reinterpret_cast<const sockaddr*>(&dest), sizeof dest) < 0) {
    return fail(os_error_text(errno));
  }
  return {};
}

void SwarmManager::listen_for_peers(std::size_t max_datagrams) {
  if (!socket_) return;
  std::array<char, kReceiveBuffer> buf{};
  std::vector<NodeInfo> new_peers;
  // Bounded: a sender that keeps the socket full must not keep the exchange, which holds the
  // manager's lock, from ending. What is left waits for the next exchange.
  for (std::size_t read = 0; read < max_datagrams; ++read) {
    // A longer datagram is cut to the buffer; only the bytes received are parsed.
    const ssize_t n = ::recv(*socket_, buf.data(), buf.size(), 0);
    if (n < 0) break;
    auto heartbeat = read_heartbeat(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (!heartbeat) continue;
    if (nodes_.contains(heartbeat->node_id)) {
      if (auto it = performance_.find(heartbeat->node_id); it != performance_.end()) {
        it->second.last_seen = now_utc();
      }
      continue;
    }
    new_peers.push_back(NodeInfo{std::move(heartbeat->node_id),
                                 std::move(heartbeat->node_name),
                                 {"remote_execution"},
                                 heartbeat->node_type,
                                 NodeStatus::Online});
  }
  for (auto& peer : new_peers) {
    TLOG_INFO(kTarget, "Discovered new peer: {} ({})", peer.name, peer.id);
    register_node(std::move(peer));
  }
}

DiscoveryOutcome SwarmManager::discover() { return discover_as(own_node(read_host_name())); }

DiscoveryOutcome SwarmManager::discover_as(const NodeInfo& own) {
  using Kind = DiscoveryOutcome::Kind;
  // The held socket occupies the port after the first exchange; that error is expected. It is
  // known by its code: the system's text depends on the locale.
  if (const int err = open_discovery_socket(kDiscoveryPort); err != 0 && err != EADDRINUSE) {
    return DiscoveryOutcome{Kind::kInitFailed, os_error_text(err), {}, 0};
  }
  if (socket_) {
    if (auto sent = broadcast_heartbeat(own); !sent) {
      return DiscoveryOutcome{Kind::kBroadcastFailed, sent.error().message(), {}, 0};
    }
    listen_for_peers();
  }
  return DiscoveryOutcome{Kind::kCompleted, {}, own.id, get_nodes().size()};
}

}  // namespace tessaly::swarm_manager
