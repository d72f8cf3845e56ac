// The node's components: built once by the start command, in one fixed order, into one record
// of handles. The run modes take from that record what each of them needs (the desktop node,
// the HTTP server's inputs, the console) and drop the rest when the run ends.
#pragma once

#include <memory>
#include <string>

#include "auth/auth.h"
#include "chat_history/chat_history.h"
#include "cloud_node/cloud_node.h"
#include "cognitive_mesh/router.h"
#include "common/async_lock.h"
#include "common/error.h"
#include "common/runtime.h"
#include "config/config.h"
#include "economic_engine/economic_engine.h"
#include "memory_store/memory_store.h"
#include "messaging_gateway/messaging_gateway.h"
#include "mission_engine/engine.h"
#include "security/hybrid.h"
#include "swarm_manager/swarm_manager.h"

namespace tessaly::cli {

// Members in build order, so that they are dropped in the reverse order, stores last.
struct NodeComponents {
  config::TessalyConfig config;
  std::shared_ptr<auth::AuthManager> auth;
  mission_engine::MissionEngineHandle mission;
  std::shared_ptr<AsyncLocked<swarm_manager::SwarmManager>> swarm;
  memory_store::MemoryStore memory;
  // Moved into the desktop node by the desktop mode.
  security::HybridSecurityManager security;
  messaging_gateway::MessagingGateway messaging;
  std::shared_ptr<AsyncLocked<economic_engine::EconomicEngine>> economy;
  std::shared_ptr<chat_history::ChatHistory> chat;
  // Holds the model registry and the first endpoint client (chat routing, the console).
  std::shared_ptr<cognitive_mesh::CognitiveRouter> router;
  // The second endpoint client, for the HTTP server's status and model routes only.
  std::shared_ptr<cloud_node::CloudNode> server_cloud;
};

// Prints the banner and the summary, writes the example configuration on first start, builds
// every component and prints one ready line each. The first step that fails ends it with that
// step's error; what was built so far is dropped.
asio::awaitable<Result<NodeComponents>> build_components(Runtime& runtime,
                                                         const std::string& config_path);

}  // namespace tessaly::cli
