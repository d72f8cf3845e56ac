// The desktop node: the node's own presence in desktop mode. It holds the shared mission engine,
// swarm manager and memory store (never using them), owns the hybrid security manager and the
// messaging gateway, and carries its own node record. Its loop only logs.
//
// Thread-safety: none needed; `run` reads only what the node owns and never locks the handles.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "common/async_lock.h"
#include "memory_store/memory_store.h"
#include "messaging_gateway/messaging_gateway.h"
#include "mission_engine/engine.h"
#include "security/hybrid.h"
#include "swarm_manager/node.h"
#include "swarm_manager/swarm_manager.h"

namespace tessaly::mission_engine {

using SwarmManagerHandle = std::shared_ptr<AsyncLocked<swarm_manager::SwarmManager>>;

class DesktopNode {
 public:
  // A new record: new id, "Desktop Node", four capabilities, Desktop, Online. No I/O.
  DesktopNode(MissionEngineHandle mission_engine, SwarmManagerHandle swarm_manager,
              memory_store::MemoryStore memory_store, security::HybridSecurityManager security,
              messaging_gateway::MessagingGateway messaging);

  // Logs the node's start lines, then checks for pending tasks once a second. Never ends by
  // itself: it returns when its caller cancels it (for example as one side of `||`).
  boost::asio::awaitable<void> run() const;

  const swarm_manager::NodeInfo& info() const { return info_; }

 private:
  static void start_message_listener();
  static boost::asio::awaitable<void> process_pending_tasks();

  MissionEngineHandle mission_engine_;
  SwarmManagerHandle swarm_manager_;
  memory_store::MemoryStore memory_store_;
  security::HybridSecurityManager security_;
  messaging_gateway::MessagingGateway messaging_;
  swarm_manager::NodeInfo info_;
};

}  // namespace tessaly::mission_engine
