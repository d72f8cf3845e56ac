#include "interface/tui/console.h"

#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <deque>
#include <optional>
#include <utility>

#include "interface/tui/cells.h"
#include "interface/tui/render.h"

namespace tessaly::tui {
namespace asio = boost::asio;

namespace {

// Owns the terminal's set-up: the restore runs once, on `restore` or, when the run ends another
// way (an error, a cancelled wait, an exception), at destruction.
class Session {
 public:
  explicit Session(Terminal& terminal) : terminal_(terminal) {}
  ~Session() { (void)restore(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A terminal whose raw mode could not be set is left as it was: nothing to restore.
  Result<void> set_up() {
    if (auto r = terminal_.enable_raw_mode(); !r) return r;
    active_ = true;
    return terminal_.write(kEnterSequence);
  }
  // A frame went out, and with it the cursor's hiding.
  void drew() { cursor_hidden_ = true; }

  // Raw mode off, then the screen and mouse sequences, then the cursor; a failing step ends it.
  // The cursor that a frame hid is shown again even so, as a drawing surface does when it goes.
  Result<void> restore() {
    if (!active_) return {};
    active_ = false;
    Result<void> r = terminal_.disable_raw_mode();
    if (r) r = terminal_.write(kLeaveSequence);
    if (r) r = terminal_.write(kShowCursor);
    if (!r && cursor_hidden_) {
      if (auto shown = terminal_.write(kShowCursor); !shown) {
        std::fprintf(stderr, "Failed to show the cursor: %s\n", shown.error().message().c_str());
      }
    }
    cursor_hidden_ = false;
    return r;
  }

 private:
  Terminal& terminal_;
  bool active_ = false;
  bool cursor_hidden_ = false;
};

}  // namespace

DesktopTui::DesktopTui(
    mission_engine::MissionEngineHandle mission_engine, memory_store::MemoryStore memory_store,
    std::shared_ptr<AsyncLocked<swarm_manager::SwarmManager>> swarm_manager,
    std::shared_ptr<AsyncLocked<economic_engine::EconomicEngine>> economic_engine,
    std::shared_ptr<cognitive_mesh::CognitiveRouter> cognitive_router,
    std::shared_ptr<chat_history::ChatHistory> chat_history,
    std::shared_ptr<auth::AuthManager> auth_manager)
    : mission_engine_(std::move(mission_engine)),
      memory_store_(std::move(memory_store)),
      swarm_manager_(std::move(swarm_manager)),
      economic_engine_(std::move(economic_engine)),
      cognitive_router_(std::move(cognitive_router)),
      chat_history_(std::move(chat_history)),
      auth_manager_(std::move(auth_manager)) {}

asio::awaitable<Result<void>> DesktopTui::run() {
  PosixTerminal terminal(co_await asio::this_coro::executor);
  co_return co_await run_on(terminal);
}

asio::awaitable<Result<void>> DesktopTui::run_on(Terminal& terminal) {
  Session session(terminal);
  // The loop's failure, reported after the restore unless that fails too.
  std::optional<Error> failure;
  if (auto r = session.set_up(); !r) failure = std::move(r).error();

  if (!failure) {
    co_await refresh_all_caches();
    InputDecoder decoder;
    Buffer shown;
    Buffer next;
    // Keys read but not yet acted on: one a pass, so that each gets its own frame.
    std::deque<KeyEvent> waiting;
    std::vector<KeyEvent> keys;
    bool quit = false;
    while (!quit) {
      ++state_.tick;
      if (state_.tick % kRefreshEvery == 0) co_await refresh_all_caches();

      auto size = terminal.size();
      if (!size) {
        failure = std::move(size).error();
        break;
      }
      std::string frame;
      const bool resized = size->width != shown.width() || size->height != shown.height();
      // Other output (log lines) may have written over the screen and scrolled it.
      const bool overwritten = terminal.overwritten();
      if (resized || overwritten) {
        // A new size (the first frame too), or a screen no longer as drawn: start from a blank
        // screen.
        frame = "\x1b[0m\x1b[2J";
        frame += kHideCursor;
        shown = Buffer(size->width, size->height);
        if (resized) next = Buffer(size->width, size->height);
      }
      // Drawn into the older of the two buffers, so that no frame allocates its cells anew.
      render(state_, next);
      frame += diff(shown, next);
      if (auto r = terminal.write(frame); !r) {
        failure = std::move(r).error();
        break;
      }
      session.drew();
      std::swap(shown, next);

      if (waiting.empty()) {
        auto input = co_await terminal.read_input(kInputWait);
        if (!input) {
          failure = std::move(input).error();
          break;
        }
        keys.clear();
        if (input->empty()) {
          // Nothing more came: a lone ESC and other partial input stand as they are.
          if (decoder.pending()) decoder.flush(keys);
        } else {
          decoder.feed(*input, keys);
          // A terminal writes a key's sequence whole, so an ESC that ends a read that the
          // buffer did not fill is the Esc key, not the start of a sequence.
          if (input->size() < kInputChunk && decoder.pending_escape()) decoder.flush(keys);
        }
        waiting.insert(waiting.end(), keys.begin(), keys.end());
      }
      if (!waiting.empty()) {
        const KeyEvent key = waiting.front();
        waiting.pop_front();
        quit = co_await handle_key_event(key);
      }
    }
  }

  // A failing restore ends the run with its own failure, before the loop's.
  if (auto restored = session.restore(); !restored || !failure) co_return restored;
  co_return fail(std::move(*failure));
}

asio::awaitable<bool> DesktopTui::handle_key_event(const KeyEvent& key) {
  switch (handle_key(state_, key)) {
    case KeyAction::kQuit:
      co_return true;
    case KeyAction::kRefresh:
      co_await refresh_all_caches();
      break;
    case KeyAction::kSubmit:
      co_await handle_chat_submit();
      break;
    case KeyAction::kDiscover:
      co_await discover();
      break;
    case KeyAction::kNone:
      break;
  }
  co_return false;
}

asio::awaitable<void> DesktopTui::discover() {
  state_.status_text = "Discovering swarm peers...";
  {
    auto engine = co_await mission_engine_->lock();
    engine->context().objective_history.emplace_back(kDiscoveryActivity);
  }
  co_await refresh_all_caches();
  state_.status_text = "Discovery scan complete";
}

asio::awaitable<void> DesktopTui::refresh_all_caches() {
  {
    SwarmCache cache;
    {
      auto swarm = co_await swarm_manager_->lock();
      for (const auto* node : swarm->get_nodes()) cache.peer_rows.push_back(peer_row(*node));
      cache.swarm_state_text = swarm_manager::to_text(swarm->state());
    }
    cache.known_peer_count = cache.peer_rows.size();
    state_.swarm_cache = std::move(cache);
  }
  co_await refresh_mesh_cache();
  co_await refresh_econ_cache();
  co_await refresh_activities();
}

asio::awaitable<void> DesktopTui::refresh_mesh_cache() {
  const auto& registry = cognitive_router_->registry();
  const auto summary = co_await registry->status_summary();
  const auto entries = co_await registry->list_all();
  MeshCache cache;
  cache.registry_summary = registry_summary(summary);
  for (const auto& entry : entries) cache.model_rows.push_back(model_row(entry));
  cache.model_count = summary.total_models;
  state_.mesh_cache = std::move(cache);
}

asio::awaitable<void> DesktopTui::refresh_econ_cache() {
  auto engine = co_await economic_engine_->lock();
  state_.econ_cache = econ_cache_of(*engine);
}

asio::awaitable<void> DesktopTui::refresh_activities() {
  auto engine = co_await mission_engine_->lock();
  state_.activities = engine->context().objective_history;
}

asio::awaitable<void> DesktopTui::handle_chat_submit() {
  std::string line = std::exchange(state_.input_line, std::string());
  if (!line.empty() && line.front() == '/') {
    handle_command(state_, line);
    co_return;
  }
  co_await send_chat(std::move(line));
}

asio::awaitable<void> DesktopTui::send_chat(std::string message) {
  state_.chat_lines.push_back({"You", message});
  state_.scroll_offset = 0;
  const std::string session = state_.chat_session.value_or("default");
  // A store failure changes nothing on the screen.
  (void)co_await chat_history_->add_message(session, chat_history::MessageRole::User, message);
  std::string prompt = chat_prompt(state_.chat_lines, message);
  state_.status_text = "Thinking...";
  {
    auto engine = co_await mission_engine_->lock();
    engine->context().objective_history.push_back(chat_activity(message));
  }
  auto routed = co_await cognitive_router_->route(std::move(prompt), "general");
  std::string reply;
  if (routed) {
    reply = routed->response.value_or("No response generated");
  } else {
    reply = "Error: " + routed.error().message();
  }
  state_.chat_lines.push_back({"Tessaly", reply});
  state_.scroll_offset = 0;
  (void)co_await chat_history_->add_message(session, chat_history::MessageRole::Assistant,
                                            std::move(reply));
  state_.status_text = "Ready";
}

}  // namespace tessaly::tui
