/*
 * Implements the operations on the console state. `handle_key` turns a key event into edits of
 * `ConsoleState` plus a `KeyAction` that tells the loop what else to do. `handle_command` runs a
 * slash command against the cached views and appends one System chat line with the reply. The row
 * and summary helpers turn swarm, mesh and economy records into the strings that both the tabs and
 * `/models` and `/peers` show. `chat_prompt` and `chat_activity` build the text for a chat
 * submission. Each function reads only its arguments.
 */
#include "interface/tui/state.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/utf8.h"

namespace tessaly::tui {
namespace {

// Steps back over UTF-8 continuation bytes (`10xxxxxx`) to the lead byte and erases from there, so
// one whole code point goes. For example, "aé" (61 C3 A9) starts at i=2, a continuation byte,
// moves to i=1 (C3), and leaves "a".
void pop_last_char(std::string& s) {
  if (s.empty()) return;
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0U) == 0x80U) --i;
  s.erase(i);
}

// `a`, `b` and `c` pick the columns to show. Rows are joined by newlines with none at the end;
// `head` supplies its own trailing newline.
std::string join_rows(std::string_view head, const std::vector<std::array<std::string, 4>>& rows,
                      std::size_t a, std::size_t b, std::size_t c) {
  std::string out(head);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += '\n';
    out += fmt::format("  • {} [{}] ({})", rows[i][a], rows[i][b], rows[i][c]);
  }
  return out;
}

}  // namespace

KeyAction handle_key(ConsoleState& state, const KeyEvent& key) {
  const bool chat = state.selected_tab == 0;
  switch (key.code) {
    case KeyCode::kChar:
      // Ctrl+D is tested before the digit and quit checks, so it works on every tab.
      if (key.ch == U'd' && (key.mods & kControl) != 0) return KeyAction::kDiscover;
      // Digits 1 to 5 switch tabs on every tab, so they never reach the input line. For example,
      // '3' selects tab 2.
      if (key.ch >= U'1' && key.ch <= U'5') {
        state.selected_tab = static_cast<std::uint8_t>(key.ch - U'1');
        return KeyAction::kRefresh;
      }
      // Only an unmodified 'q' quits, on any tab, so a plain 'q' can't be typed into a message.
      if (key.ch == U'q' && key.mods == 0) return KeyAction::kQuit;
      // Any other character, with or without modifiers, is appended as UTF-8 while the chat tab is
      // selected.
      if (chat) utf8::append_code_point(state.input_line, key.ch);
      return KeyAction::kNone;
    case KeyCode::kBackspace:
    case KeyCode::kDelete:
      // There is no cursor, so Backspace and Delete both remove the last code point.
      if (chat) pop_last_char(state.input_line);
      return KeyAction::kNone;
    case KeyCode::kEnter:
      // Submits only from the chat tab with something typed; `input_line` is left as it is here.
      return chat && !state.input_line.empty() ? KeyAction::kSubmit : KeyAction::kNone;
    case KeyCode::kLeft:
      // Adding `kTabCount - 1` avoids going below zero. For example, from tab 0 this gives
      // (0+5-1)%5 = 4, the last tab.
      state.selected_tab =
          static_cast<std::uint8_t>((state.selected_tab + kTabCount - 1) % kTabCount);
      return KeyAction::kRefresh;
    case KeyCode::kRight:
    case KeyCode::kTab:
      state.selected_tab = static_cast<std::uint8_t>((state.selected_tab + 1) % kTabCount);
      return KeyAction::kRefresh;
    case KeyCode::kHome:
      // Offset 0 shows the newest rows.
      state.scroll_offset = 0;
      return KeyAction::kNone;
    case KeyCode::kPageUp:
      // Saturates at the `uint64` maximum instead of wrapping round; `draw_chat` clamps the offset
      // to the rows it has.
      state.scroll_offset = state.scroll_offset > std::numeric_limits<std::uint64_t>::max() - 5
                                ? std::numeric_limits<std::uint64_t>::max()
                                : state.scroll_offset + 5;
      return KeyAction::kNone;
    case KeyCode::kPageDown:
      // Stops at 0 rather than wrapping below it.
      state.scroll_offset = state.scroll_offset < 5 ? 0 : state.scroll_offset - 5;
      return KeyAction::kNone;
    case KeyCode::kF:
      // For `kF`, `ch` holds the function key number, so only F1 toggles help.
      if (key.ch == 1) state.show_help = !state.show_help;
      return KeyAction::kNone;
    default:
      return KeyAction::kNone;
  }
}

void handle_command(ConsoleState& state, std::string_view line) {
  // The command word runs up to the first space. Every leading slash is stripped and the rest is
  // lower-cased, so "/HELP", "//help" and "help" all match. For example, "/session work" gives a
  // blank at 8, name "session" and session "work".
  const auto blank = line.find(' ');
  const std::string_view word = line.substr(0, blank);
  std::string_view bare = word;
  while (!bare.empty() && bare.front() == '/') bare.remove_prefix(1);
  const std::string name = utf8::lower_case(bare);

  std::string reply;
  if (name == "help") {
    state.show_help = true;
    reply = "Commands: /help, /clear, /status, /models, /peers, /credits, /session <name>";
  } else if (name == "clear") {
    // The reply is appended after clearing, so the transcript is left with that one line.
    state.chat_lines.clear();
    reply = "Chat cleared.";
  } else if (name == "status") {
    reply = fmt::format("Tessaly Status — Models: {} | Peers: {} | Credits available: {:.2f}",
                        state.mesh_cache.model_count, state.swarm_cache.known_peer_count,
                        state.econ_cache.credits_available);
  } else if (name == "models") {
    reply = state.mesh_cache.model_rows.empty()
                ? "No models registered."
                : join_rows("Registered models:\n", state.mesh_cache.model_rows, 0, 1, 2);
  } else if (name == "peers") {
    reply = state.swarm_cache.peer_rows.empty()
                ? "No swarm peers connected."
                : join_rows("Swarm peers:\n", state.swarm_cache.peer_rows, 0, 1, 2);
  } else if (name == "credits") {
    const auto& e = state.econ_cache;
    reply =
        fmt::format("Credits: {:.2f} generated | {:.2f} spent | {:.2f} available | {:.1f}% avg ROI",
                    e.credits_generated, e.credits_spent, e.credits_available, e.avg_roi);
  } else if (name == "session") {
    // Everything after the first blank, even nothing; no blank at all is "default".
    std::string session(blank == std::string_view::npos ? "default" : line.substr(blank + 1));
    reply = fmt::format("Session set to: {}", session);
    // `chat_session` is set even when the name is empty, as in "/session ".
    state.chat_session = std::move(session);
  } else {
    // The unknown name is echoed without its slashes and lower-cased.
    reply = fmt::format("Unknown command: {}. Type /help for available commands.", name);
  }
  // Every command, including an unknown one, adds exactly one System line.
  state.chat_lines.push_back({"System", std::move(reply)});
}

std::array<std::string, 4> peer_row(const swarm_manager::NodeInfo& node) {
  std::string caps;
  // Capabilities are joined with ", "; a node with none gets an empty column.
  for (std::size_t i = 0; i < node.capabilities.size(); ++i) {
    if (i > 0) caps += ", ";
    caps += node.capabilities[i];
  }
  return {node.name, std::string(swarm_manager::to_text(node.node_type)),
          std::string(swarm_manager::to_text(node.status)), std::move(caps)};
}

std::array<std::string, 4> model_row(const cognitive_mesh::ModelEntry& entry) {
  // Zero requests gives 0% instead of dividing by zero. The division truncates: for example, 3
  // failures in 7 requests gives 300/7 = 42.
  const std::uint64_t fail_percent =
      entry.request_count == 0 ? 0 : entry.failure_count * 100 / entry.request_count;
  return {entry.display_name, std::string(cognitive_mesh::display_name(entry.status)),
          fmt::format("{} req, {}% fail", entry.request_count, fail_percent),
          fmt::format("{}ms avg", entry.avg_latency_ms)};
}

std::string registry_summary(const cognitive_mesh::RegistryStatus& status) {
  return fmt::format("Total: {} | Available: {} | Active: {} | Degraded: {}", status.total_models,
                     status.available_models, status.active_models, status.degraded_models);
}

EconCache econ_cache_of(const economic_engine::EconomicEngine& engine) {
  EconCache c;
  // The balance is always read for the "default_user" account.
  const double balance = engine.get_balance("default_user");
  const auto points = engine.roi_tracker.get_data_points();
  const std::size_t n = points.size();
  double sum = 0;
  for (const auto& p : points) sum += p.roi;
  // The mean ROI is scaled by 100 for display as a percent. For example, ROIs of 0.1 and 0.3 give
  // 0.4/2×100 = 20; no data points give 0.
  c.avg_roi = n > 0 ? sum / static_cast<double>(n) * 100.0 : 0.0;
  // Only the first 10 data points become allocation rows.
  for (std::size_t i = 0; i < std::min<std::size_t>(n, 10); ++i) {
    c.allocations.emplace_back(points[i].name, points[i].roi * 100.0);
  }
  // Each data point counts as 5% and the count is capped at 20, so the value stays within 0 to
  // 100. For example, 7 points give 35.
  c.allocation_percent = static_cast<std::uint16_t>(std::min<std::size_t>(n, 20) * 5);
  c.credits_generated = engine.total_credits_generated;
  c.credits_spent = engine.total_credits_spent;
  c.credits_available = balance;
  c.roi_projects = n;
  c.active_allocations = n;
  c.micro_revenue = engine.total_micro_revenue;
  // Costs are the total credits spent, and net is generated minus spent, not the balance.
  c.costs = engine.total_credits_spent;
  c.net = engine.total_credits_generated - engine.total_credits_spent;
  return c;
}

std::string chat_prompt(const std::vector<ChatLine>& chat_lines, std::string_view message) {
  std::string context;
  // Takes the last 8 transcript lines, newest first: `k` = 0 is the last line.
  const std::size_t n = std::min<std::size_t>(chat_lines.size(), 8);
  for (std::size_t k = 0; k < n; ++k) {
    const auto& line = chat_lines[chat_lines.size() - 1 - k];
    if (k > 0) context += '\n';
    context += line.sender;
    context += ": ";
    context += line.text;
  }
  return fmt::format(
      "You are Tessaly, a sovereign AI agent. Recent conversation context:\n{}\n\nUser: "
      "{}\n\nRespond helpfully and concisely.",
      context, message);
}

std::string chat_activity(std::string_view message) {
  // The activity entry carries the message shortened by `utf8::cut` to 60.
  return fmt::format("Chat: User asked: {}", utf8::cut(message, 60));
}

}  // namespace tessaly::tui
