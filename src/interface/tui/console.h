// The terminal console of the desktop node (`start --desktop --tui`): five tabs (Chat, Swarm,
// Mesh, Econ, Log), chat through the cognitive router, slash commands, and cached views of the
// swarm, the model registry, the economy and the activity history.
//
// Runs on the calling coroutine's executor (the main thread's context) and starts no task or
// thread. Every wait of a pass (input, a refresh, a chat request, a component's lock) holds the
// console up; a cancelled run stops at its next wait and leaves the terminal restored.
#pragma once

#include <memory>
#include <string>

#include "auth/auth.h"
#include "chat_history/chat_history.h"
#include "cognitive_mesh/router.h"
#include "common/async_lock.h"
#include "common/error.h"
#include "economic_engine/economic_engine.h"
#include "interface/tui/state.h"
#include "interface/tui/terminal.h"
#include "memory_store/memory_store.h"
#include "mission_engine/engine.h"
#include "swarm_manager/swarm_manager.h"

namespace tessaly::tui {

inline constexpr std::uint64_t kRefreshEvery = 8;
inline constexpr std::chrono::milliseconds kInputWait{250};

class DesktopTui {
 public:
  DesktopTui(mission_engine::MissionEngineHandle mission_engine,
             memory_store::MemoryStore memory_store,
             std::shared_ptr<AsyncLocked<swarm_manager::SwarmManager>> swarm_manager,
             std::shared_ptr<AsyncLocked<economic_engine::EconomicEngine>> economic_engine,
             std::shared_ptr<cognitive_mesh::CognitiveRouter> cognitive_router,
             std::shared_ptr<chat_history::ChatHistory> chat_history,
             std::shared_ptr<auth::AuthManager> auth_manager);

  // Takes over standard input and output, runs until the quit key and restores the terminal.
  // Fails, after the restore, when a terminal operation fails.
  boost::asio::awaitable<Result<void>> run();
  // The same on a given terminal.
  boost::asio::awaitable<Result<void>> run_on(Terminal& terminal);

  // Refreshes the swarm, mesh and economic caches and the activity list, in that order, taking
  // each component's lock alone and releasing it before the next.
  boost::asio::awaitable<void> refresh_all_caches();
  boost::asio::awaitable<void> refresh_mesh_cache();
  boost::asio::awaitable<void> refresh_econ_cache();
  boost::asio::awaitable<void> refresh_activities();
  // Takes the typed line and runs it as a slash command or sends it as a chat message.
  boost::asio::awaitable<void> handle_chat_submit();
  // Acts on one key; true when the console is to quit.
  boost::asio::awaitable<bool> handle_key_event(const KeyEvent& key);

  const ConsoleState& state() const { return state_; }
  ConsoleState& state() { return state_; }

 private:
  boost::asio::awaitable<void> send_chat(std::string message);
  boost::asio::awaitable<void> discover();

  mission_engine::MissionEngineHandle mission_engine_;
  memory_store::MemoryStore memory_store_;
  std::shared_ptr<AsyncLocked<swarm_manager::SwarmManager>> swarm_manager_;
  std::shared_ptr<AsyncLocked<economic_engine::EconomicEngine>> economic_engine_;
  std::shared_ptr<cognitive_mesh::CognitiveRouter> cognitive_router_;
  std::shared_ptr<chat_history::ChatHistory> chat_history_;
  std::shared_ptr<auth::AuthManager> auth_manager_;
  ConsoleState state_;
};

}  // namespace tessaly::tui
