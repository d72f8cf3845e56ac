// The console's own state: what it shows and what the user has typed, the cached views of the
// swarm, the model mesh, the economy and the activity list, and the pure operations on it (the
// key handler, the slash commands, the cache derivations). Drawing reads only this state.
// Plain values; not thread-safe (the console runs on one thread).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cognitive_mesh/registry.h"
#include "economic_engine/economic_engine.h"
#include "interface/tui/input.h"
#include "swarm_manager/swarm_manager.h"

namespace tessaly::tui {

inline constexpr std::string_view kWelcomeText =
    "Welcome to Tessaly Desktop Console.\n\nType a message to chat, or /help for commands.\nUse "
    "1-5 to switch tabs, F1 for help, q to quit.";
inline constexpr std::string_view kDiscoveryActivity = "🔄 Swarm discovery triggered (Ctrl+D)";
inline constexpr std::uint8_t kTabCount = 5;

struct SwarmCache {
  std::string swarm_state_text = "Unknown";
  // name, node type, status, capabilities
  std::vector<std::array<std::string, 4>> peer_rows;
  std::size_t known_peer_count = 0;
};

struct MeshCache {
  std::string registry_summary = "Loading...";
  // display name, status, requests text, latency text
  std::vector<std::array<std::string, 4>> model_rows;
  std::uint64_t model_count = 0;
};

struct EconCache {
  std::vector<std::pair<std::string, double>> allocations;
  double credits_generated = 0;
  double credits_spent = 0;
  double credits_available = 0;
  std::size_t roi_projects = 0;
  double avg_roi = 0;
  std::size_t active_allocations = 0;
  double micro_revenue = 0;
  double costs = 0;
  double net = 0;
  std::uint16_t allocation_percent = 0;
};

struct ChatLine {
  std::string sender;
  std::string text;
  friend bool operator==(const ChatLine&, const ChatLine&) = default;
};

struct ConsoleState {
  std::string input_line;
  std::vector<ChatLine> chat_lines{{"System", std::string(kWelcomeText)}};
  std::string status_text = "Ready";
  std::optional<std::string> chat_session;
  SwarmCache swarm_cache;
  MeshCache mesh_cache;
  EconCache econ_cache;
  std::vector<std::string> activities;
  std::uint64_t tick = 0;
  bool show_help = false;
  std::uint8_t selected_tab = 0;
  // Rows the messages box is scrolled up from the newest.
  std::uint64_t scroll_offset = 0;
};

// What the loop does after a key.
enum class KeyAction : std::uint8_t { kNone, kRefresh, kSubmit, kDiscover, kQuit };

// Applies the key's own changes to `state` (tabs, typing, help, scrolling) and says what else
// must happen; waits for nothing.
KeyAction handle_key(ConsoleState& state, const KeyEvent& key);

// Runs one slash command on the cached state and appends its reply; waits for nothing.
void handle_command(ConsoleState& state, std::string_view line);

// Cache rows and figures as the tabs show them.
std::array<std::string, 4> peer_row(const swarm_manager::NodeInfo& node);
std::array<std::string, 4> model_row(const cognitive_mesh::ModelEntry& entry);
std::string registry_summary(const cognitive_mesh::RegistryStatus& status);
EconCache econ_cache_of(const economic_engine::EconomicEngine& engine);

// The prompt of a chat submission from the transcript, whose last line is the user's.
std::string chat_prompt(const std::vector<ChatLine>& chat_lines, std::string_view message);
std::string chat_activity(std::string_view message);

}  // namespace tessaly::tui
