/*
 * Tests of the console's state logic. A table drives key handling against a starting tab and input
 * line, and a separate test covers the help toggle and scrolling. Slash-command replies and their
 * side effects are checked against a state with cached model rows. The prompt built from recent
 * chat, the shortened activity text, the peer and model row formats, and the figures derived from
 * an economic engine are tested last.
 */
#include "interface/tui/state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace tessaly::tui {
namespace {

// A character key carrying its code point and modifier bits.
KeyEvent ch(char32_t c, std::uint8_t mods = 0) { return {KeyCode::kChar, c, mods}; }
// A non-character key, whose code point is always 0.
KeyEvent key(KeyCode code, std::uint8_t mods = 0) { return {code, 0, mods}; }

TEST(KeyHandler, ActsByKeyTabAndLine) {
  // One key press: the starting tab and input line, then the action and the tab and line expected
  // afterwards.
  struct Case {
    const char* name;
    KeyEvent key;
    std::uint8_t tab;
    std::string line;
    KeyAction action;
    std::uint8_t tab_after;
    std::string line_after;
  };
  // Digits select 1-based tabs, so '3' moves to tab 2. Left from 0 wraps to 4 and right or tab
  // from 4 wraps to 0. Only tab 0 takes typing. Plain q quits on any tab, while ctrl or alt make
  // it typed text. Ctrl+d discovers, but an uppercase D with ctrl is typed. Backspace and delete
  // drop a whole code point, such as the two-byte é.
  const Case table[] = {
      {"ctrl+d", ch(U'd', kControl), 3, "", KeyAction::kDiscover, 3, ""},
      {"ctrl+d on chat", ch(U'd', kControl), 0, "ab", KeyAction::kDiscover, 0, "ab"},
      {"ctrl+shift+D types", ch(U'D', kControl), 0, "", KeyAction::kNone, 0, "D"},
      {"digit", ch(U'3'), 0, "ab", KeyAction::kRefresh, 2, "ab"},
      {"digit with alt", ch(U'5', kAlt), 1, "", KeyAction::kRefresh, 4, ""},
      {"same tab digit", ch(U'1'), 0, "", KeyAction::kRefresh, 0, ""},
      {"q quits", ch(U'q'), 0, "typed", KeyAction::kQuit, 0, "typed"},
      {"q quits on log", ch(U'q'), 4, "", KeyAction::kQuit, 4, ""},
      {"ctrl+q types", ch(U'q', kControl), 0, "", KeyAction::kNone, 0, "q"},
      {"alt+q types", ch(U'q', kAlt), 0, "", KeyAction::kNone, 0, "q"},
      {"ctrl+c types", ch(U'c', kControl), 0, "", KeyAction::kNone, 0, "c"},
      {"char elsewhere", ch(U'x'), 2, "", KeyAction::kNone, 2, ""},
      {"backspace char", key(KeyCode::kBackspace), 0, "aé", KeyAction::kNone, 0, "a"},
      {"delete char", key(KeyCode::kDelete), 0, "a🔄", KeyAction::kNone, 0, "a"},
      {"backspace empty", key(KeyCode::kBackspace), 0, "", KeyAction::kNone, 0, ""},
      {"backspace elsewhere", key(KeyCode::kBackspace), 1, "", KeyAction::kNone, 1, ""},
      {"enter", key(KeyCode::kEnter), 0, "hi", KeyAction::kSubmit, 0, "hi"},
      {"enter empty", key(KeyCode::kEnter), 0, "", KeyAction::kNone, 0, ""},
      {"enter elsewhere", key(KeyCode::kEnter), 1, "", KeyAction::kNone, 1, ""},
      {"left from chat", key(KeyCode::kLeft), 0, "", KeyAction::kRefresh, 4, ""},
      {"left", key(KeyCode::kLeft), 2, "", KeyAction::kRefresh, 1, ""},
      {"right from log", key(KeyCode::kRight), 4, "", KeyAction::kRefresh, 0, ""},
      {"tab from log", key(KeyCode::kTab), 4, "", KeyAction::kRefresh, 0, ""},
      {"back tab", key(KeyCode::kBackTab, kShift), 2, "", KeyAction::kNone, 2, ""},
      {"up", key(KeyCode::kUp), 0, "x", KeyAction::kNone, 0, "x"},
      {"esc", key(KeyCode::kEsc), 0, "x", KeyAction::kNone, 0, "x"},
      {"f2", KeyEvent{KeyCode::kF, 2, 0}, 0, "", KeyAction::kNone, 0, ""},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh state, so earlier cases cannot leak tab or line changes.
    ConsoleState s;
    s.selected_tab = c.tab;
    s.input_line = c.line;
    EXPECT_EQ(handle_key(s, c.key), c.action);
    EXPECT_EQ(s.selected_tab, c.tab_after);
    EXPECT_EQ(s.input_line, c.line_after);
    // None of these keys may open the help overlay; only F1 does.
    EXPECT_FALSE(s.show_help);
  }
}

TEST(KeyHandler, HelpToggleAndScrolling) {
  ConsoleState s;
  const KeyEvent f1{KeyCode::kF, 1, 0};
  // F1 toggles help on and, pressed again, off.
  handle_key(s, f1);
  EXPECT_TRUE(s.show_help);
  handle_key(s, f1);
  EXPECT_FALSE(s.show_help);
  // Each page up adds 5 (0 to 5 to 10); page down subtracts 5 and stops at 0 rather than wrapping.
  handle_key(s, key(KeyCode::kPageUp));
  handle_key(s, key(KeyCode::kPageUp));
  EXPECT_EQ(s.scroll_offset, 10U);
  handle_key(s, key(KeyCode::kPageDown));
  EXPECT_EQ(s.scroll_offset, 5U);
  handle_key(s, key(KeyCode::kPageDown));
  handle_key(s, key(KeyCode::kPageDown));
  EXPECT_EQ(s.scroll_offset, 0U);
  // Near the top, page up saturates at UINT64_MAX instead of overflowing to a small offset. Home
  // returns to 0.
  s.scroll_offset = UINT64_MAX - 2;
  handle_key(s, key(KeyCode::kPageUp));
  EXPECT_EQ(s.scroll_offset, UINT64_MAX);
  handle_key(s, key(KeyCode::kHome));
  EXPECT_EQ(s.scroll_offset, 0U);
}

// A state with one model counted and two preformatted model rows, which feed the /status and
// /models replies. It has no peers.
ConsoleState cached() {
  ConsoleState s;
  s.mesh_cache.model_count = 1;
  s.mesh_cache.model_rows = {{"Llama 3", "Available", "3 req, 33% fail", "5ms avg"},
                             {"GPT", "Degraded", "0 req, 0% fail", "0ms avg"}};
  return s;
}

// Command names are lowercased, non-ASCII too (/ÉTAT becomes état). Extra slashes and trailing
// words after /help are ignored. A space right after the slash leaves an empty name. /session with
// no argument uses "default", while everything after the first space is kept verbatim, even empty
// or with a leading space.
TEST(SlashCommands, Replies) {
  const std::string unknown_empty = "Unknown command: . Type /help for available commands.";
  const struct {
    std::string line;
    std::string reply;
  } table[] = {
      {"/HELP", "Commands: /help, /clear, /status, /models, /peers, /credits, /session <name>"},
      {"//help", "Commands: /help, /clear, /status, /models, /peers, /credits, /session <name>"},
      {"/help me", "Commands: /help, /clear, /status, /models, /peers, /credits, /session <name>"},
      {"/", unknown_empty},
      {"/ help", unknown_empty},
      {"/Foo bar", "Unknown command: foo. Type /help for available commands."},
      {"/ÉTAT", "Unknown command: état. Type /help for available commands."},
      {"/status", "Tessaly Status — Models: 1 | Peers: 0 | Credits available: 0.00"},
      {"/credits", "Credits: 0.00 generated | 0.00 spent | 0.00 available | 0.0% avg ROI"},
      {"/models",
       "Registered models:\n  • Llama 3 [Available] (3 req, 33% fail)\n  • GPT [Degraded] (0 "
       "req, 0% fail)"},
      {"/peers", "No swarm peers connected."},
      {"/session", "Session set to: default"},
      {"/session work", "Session set to: work"},
      {"/session ", "Session set to: "},
      {"/session  two words", "Session set to:  two words"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.line);
    ConsoleState s = cached();
    handle_command(s, c.line);
    // A fresh state holds one welcome line, and each command adds exactly one System reply.
    ASSERT_EQ(s.chat_lines.size(), 2U);
    EXPECT_EQ(s.chat_lines.back(), (ChatLine{"System", c.reply}));
    // Only the help reply opens the help overlay.
    EXPECT_EQ(s.show_help, c.reply.starts_with("Commands:"));
    EXPECT_EQ(s.status_text, "Ready");
  }
}

// /peers formats each row as name [type] (status). /clear replaces the whole history with a single
// notice.
TEST(SlashCommands, StateChanges) {
  ConsoleState s = cached();
  s.swarm_cache.peer_rows = {{"box", "Desktop", "Online", "inference"}};
  handle_command(s, "/peers");
  EXPECT_EQ(s.chat_lines.back().text, "Swarm peers:\n  • box [Desktop] (Online)");
  // A bare /session sets "default", but "/session " sets the empty name.
  handle_command(s, "/session");
  EXPECT_EQ(s.chat_session, "default");
  handle_command(s, "/session ");
  EXPECT_EQ(s.chat_session, "");
  handle_command(s, "/clear");
  EXPECT_EQ(s.chat_lines, (std::vector<ChatLine>{{"System", "Chat cleared."}}));
}

// The context lists lines newest first: the first prompt shows "You: hi" before the welcome line.
// With 20 entries only the eight newest, m19 down to m12, are kept. The message also appears after
// "User:".
TEST(ChatPrompt, TheFirstSubmissionAndTheEightNewestEntries) {
  ConsoleState s;
  s.chat_lines.push_back({"You", "hi"});
  EXPECT_EQ(chat_prompt(s.chat_lines, "hi"),
            "You are Tessaly, a sovereign AI agent. Recent conversation context:\nYou: "
            "hi\nSystem: Welcome to Tessaly Desktop Console.\n\nType a message to chat, or /help "
            "for commands.\nUse 1-5 to switch tabs, F1 for help, q to quit.\n\nUser: "
            "hi\n\nRespond helpfully and concisely.");
  std::vector<ChatLine> many;
  for (int i = 0; i < 20; ++i) many.push_back({"You", "m" + std::to_string(i)});
  EXPECT_EQ(chat_prompt(many, "m19"),
            "You are Tessaly, a sovereign AI agent. Recent conversation context:\nYou: m19\nYou: "
            "m18\nYou: m17\nYou: m16\nYou: m15\nYou: m14\nYou: m13\nYou: m12\n\nUser: "
            "m19\n\nRespond helpfully and concisely.");
}

// 100 bytes are cut to 60. With 59 'a' and a two-byte é, a cut at 60 would split é, so it falls
// back to 59.
TEST(ChatActivity, CutsTheMessageAtSixtyBytesOnACharacterBoundary) {
  EXPECT_EQ(chat_activity(std::string(100, 'a')), "Chat: User asked: " + std::string(60, 'a'));
  EXPECT_EQ(chat_activity(std::string(59, 'a') + "é"), "Chat: User asked: " + std::string(59, 'a'));
}

// Capabilities are joined by ", ", and no capabilities give an empty column.
TEST(CacheRows, PeerAndModelRows) {
  swarm_manager::NodeInfo node;
  node.name = "desk";
  node.node_type = swarm_manager::NodeType::Desktop;
  node.status = swarm_manager::NodeStatus::Online;
  node.capabilities = {"inference", "memory_storage"};
  EXPECT_EQ(peer_row(node),
            (std::array<std::string, 4>{"desk", "Desktop", "Online", "inference, memory_storage"}));
  node.capabilities.clear();
  node.node_type = swarm_manager::NodeType::Cloud;
  node.status = swarm_manager::NodeStatus::Connecting;
  EXPECT_EQ(peer_row(node), (std::array<std::string, 4>{"desk", "Cloud", "Connecting", ""}));

  // The fail percentage is truncated and guarded for zero requests: 1/3 gives 33, 199/200 gives
  // 99, and 0 requests give 0.
  const struct {
    std::uint64_t requests, failures;
    const char* text;
  } table[] = {
      {0, 0, "0 req, 0% fail"}, {3, 1, "3 req, 33% fail"}, {200, 199, "200 req, 99% fail"}};
  for (const auto& c : table) {
    cognitive_mesh::ModelEntry e;
    e.display_name = "M";
    e.status = cognitive_mesh::ModelStatus::Degraded;
    e.request_count = c.requests;
    e.failure_count = c.failures;
    e.avg_latency_ms = 12;
    EXPECT_EQ(model_row(e), (std::array<std::string, 4>{"M", "Degraded", c.text, "12ms avg"}));
  }
  // The summary lists the four counts in a fixed order.
  cognitive_mesh::RegistryStatus status;
  status.total_models = 5;
  status.available_models = 4;
  status.active_models = 1;
  status.degraded_models = 2;
  EXPECT_EQ(registry_summary(status), "Total: 5 | Available: 4 | Active: 1 | Degraded: 2");
}

// Twelve points with roi 0.1..1.2: their mean, 0.65, is reported as 65.0. Allocations keep only
// the first ten, in insertion order, and p10's roi 1.0 shows as 100.0. Net is 10 generated minus 4
// spent, 6.
TEST(CacheRows, EconomyFigures) {
  auto engine = economic_engine::EconomicEngine::create();
  EconCache fresh = econ_cache_of(engine);
  EXPECT_EQ(fresh.roi_projects, 0U);
  EXPECT_EQ(fresh.avg_roi, 0.0);
  EXPECT_TRUE(fresh.allocations.empty());
  EXPECT_EQ(fresh.allocation_percent, 0);

  for (int i = 1; i <= 12; ++i) {
    economic_engine::ROIDataPoint p;
    p.name = "p" + std::to_string(i);
    p.roi = i / 10.0;
    engine.roi_tracker.data_points.push_back(p);
  }
  engine.total_credits_generated = 10;
  engine.total_credits_spent = 4;
  engine.total_micro_revenue = 1.25;
  const EconCache c = econ_cache_of(engine);
  EXPECT_EQ(c.roi_projects, 12U);
  EXPECT_EQ(c.active_allocations, 12U);
  EXPECT_EQ(c.allocations.size(), 10U);
  EXPECT_EQ(c.allocations[0].first, "p1");
  EXPECT_DOUBLE_EQ(c.allocations[9].second, 100.0);
  EXPECT_EQ(c.allocation_percent, 60);
  EXPECT_EQ(fmt::format("{:.1f}", c.avg_roi), "65.0");
  EXPECT_EQ(c.costs, 4);
  EXPECT_EQ(c.net, 6);
  EXPECT_EQ(c.micro_revenue, 1.25);

  // Thirteen more empty points (25 in all) bring the allocation percent to 100, up from 60 at
  // twelve.
  for (int i = 13; i <= 25; ++i) engine.roi_tracker.data_points.push_back({});
  EXPECT_EQ(econ_cache_of(engine).allocation_percent, 100);
}

}  // namespace
}  // namespace tessaly::tui
