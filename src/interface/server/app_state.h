// The shared state every request handler receives a copy of: handles to the node's components,
// an immutable copy of the configuration and the node's start instant.
#pragma once

#include <chrono>
#include <memory>

#include "auth/auth.h"
#include "chat_history/chat_history.h"
#include "cloud_node/cloud_node.h"
#include "cognitive_mesh/router.h"
#include "common/async_lock.h"
#include "config/config.h"
#include "economic_engine/economic_engine.h"
#include "memory_store/memory_store.h"
#include "mission_engine/engine.h"
#include "swarm_manager/swarm_manager.h"

namespace tessaly::interface::server {

struct AppState {
  mission_engine::MissionEngineHandle mission_engine;
  memory_store::MemoryStore memory_store;
  std::shared_ptr<AsyncLocked<economic_engine::EconomicEngine>> economic_engine;
  std::shared_ptr<AsyncLocked<swarm_manager::SwarmManager>> swarm_manager;
  std::shared_ptr<chat_history::ChatHistory> chat_history;
  std::shared_ptr<cognitive_mesh::CognitiveRouter> cognitive_router;
  std::shared_ptr<cloud_node::CloudNode> cloud_node;
  std::shared_ptr<auth::AuthManager> auth_manager;
  std::shared_ptr<const config::TessalyConfig> config;
  std::chrono::steady_clock::time_point start_time;
};

}  // namespace tessaly::interface::server
