/*
 * Runs DesktopTui's loop against a scripted fake terminal on a private io_context, with real
 * engines and stores in a temporary folder. The fake logs every successful operation, and each
 * test then checks that log and the console state. The tests cover the order of setup, frames and
 * restore; how often the caches refresh; which error wins when size, raw mode or cursor restore
 * fail; how keys split across reads; cancellation; and chat submission.
 */
#include "interface/tui/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <functional>

#include "support/temp_dir.h"

namespace tessaly::tui {
namespace {
namespace asio = boost::asio;

// Records every terminal operation; input comes from a script, and "q" once it runs out.
class FakeTerminal final : public Terminal {
 public:
  // Each successful call appends "raw on", "raw off" or the bytes written, in call order.
  std::vector<std::string> log;
  std::deque<std::string> inputs;
  std::function<asio::awaitable<void>()> on_read;
  // A 1-based count of size() calls. -1 never matches, because size_calls is at least 1 after its
  // increment.
  int fail_size_at_call = -1;
  bool fail_raw_mode = false;
  bool fail_raw_off = false;
  // Writes fail from this one on (counted from 1); -1: none fails.
  int fail_writes_from = -1;
  // Counts only while fail_writes_from > 0, because the && stops before the increment otherwise.
  int writes = 0;
  int reads = 0;
  // Waits on an hour-long timer before each read, so the run can only end by being cancelled.
  bool block_reads = false;
  int size_calls = 0;

  Result<void> enable_raw_mode() override {
    if (fail_raw_mode) return fail("Failed to enable raw mode: not a terminal");
    log.emplace_back("raw on");
    return {};
  }
  Result<void> disable_raw_mode() override {
    if (fail_raw_off) return fail("Failed to disable raw mode: gone");
    log.emplace_back("raw off");
    return {};
  }
  Result<void> write(std::string_view bytes) override {
    if (fail_writes_from > 0 && ++writes >= fail_writes_from) return fail("write: gone");
    log.emplace_back(bytes);
    return {};
  }
  Result<Size> size() override {
    if (++size_calls == fail_size_at_call) return fail("Failed to read the terminal size: gone");
    return Size{80, 24};
  }
  asio::awaitable<Result<std::string>> read_input(std::chrono::milliseconds) override {
    if (block_reads) {
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    }
    ++reads;
    if (on_read) co_await on_read();
    // With an empty script the next read gives "q", so every run ends on its own unless reads
    // block.
    if (inputs.empty()) co_return std::string("q");
    std::string next = std::move(inputs.front());
    inputs.pop_front();
    co_return next;
  }
};

class ConsoleLoop : public ::testing::Test {
 protected:
  // Members are built in declaration order: io and dir come before the engines and stores that use
  // its executor and its paths, and console comes after everything it is given.
  ConsoleLoop()
      : mission(std::make_shared<mission_engine::SharedMissionEngine>(
            mission_engine::MissionEngine(io.get_executor()))),
        swarm(std::make_shared<AsyncLocked<swarm_manager::SwarmManager>>(
            swarm_manager::SwarmManager())),
        economy(std::make_shared<AsyncLocked<economic_engine::EconomicEngine>>(
            economic_engine::EconomicEngine::create())),
        router(std::make_shared<cognitive_mesh::CognitiveRouter>(
            std::make_shared<cognitive_mesh::ModelRegistry>())),
        chat(*chat_history::ChatHistory::open(dir / "chat.db")),
        console(mission, *memory_store::MemoryStore::with_storage_path((dir / "mem.db").string()),
                swarm, economy, router, chat, *auth::AuthManager::open(dir / "keys.db", false)) {}

  // run() returns once no work is left. restart() lets the next call to run() on the same context
  // work, since several tests run the console twice.
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    io.restart();
    return f.get();
  }

  asio::io_context io;
  testing::TempDir dir;
  mission_engine::MissionEngineHandle mission;
  std::shared_ptr<AsyncLocked<swarm_manager::SwarmManager>> swarm;
  std::shared_ptr<AsyncLocked<economic_engine::EconomicEngine>> economy;
  std::shared_ptr<cognitive_mesh::CognitiveRouter> router;
  std::shared_ptr<chat_history::ChatHistory> chat;
  DesktopTui console;
  FakeTerminal terminal;
};

// The last three writes of a clean restore: raw mode off, then the leave sequence, then show
// cursor.
std::vector<std::string> restore_tail() {
  return {"raw off", std::string(kLeaveSequence), std::string(kShowCursor)};
}

// Takes the last n entries, or the whole log when it is shorter.
std::vector<std::string> tail(const std::vector<std::string>& log, std::size_t n) {
  return {log.end() - static_cast<std::ptrdiff_t>(std::min(n, log.size())), log.end()};
}

TEST_F(ConsoleLoop, SetsUpDrawsAndRestoresInOrder) {
  ASSERT_TRUE(run(console.run_on(terminal)));
  ASSERT_GE(terminal.log.size(), 6U);
  EXPECT_EQ(terminal.log[0], "raw on");
  EXPECT_EQ(terminal.log[1], kEnterSequence);
  // The first frame starts from a cleared screen with the cursor hidden.
  EXPECT_TRUE(terminal.log[2].starts_with("\x1b[0m\x1b[2J\x1b[?25l")) << terminal.log[2];
  EXPECT_NE(terminal.log[2].find("Tessaly Chat"), std::string::npos);
  EXPECT_EQ(tail(terminal.log, 3), restore_tail());
  // One pass: the only read gave the closing q.
  EXPECT_EQ(console.state().tick, 1U);
}

TEST_F(ConsoleLoop, RefreshesBeforeTheFirstFrameAndOnEveryEighthPass) {
  // The on_read hook records the activity count before each of the 17 reads, then pushes one
  // objective. The count stays 0 until the refresh after seven objectives and 7 until the refresh
  // after fifteen. This shows a refresh before the first frame and then one every eighth pass.
  for (int i = 0; i < 16; ++i) terminal.inputs.emplace_back();  // 16 idle passes, then q
  std::vector<std::size_t> seen;
  terminal.on_read = [&]() -> asio::awaitable<void> {
    seen.push_back(console.state().activities.size());
    auto engine = co_await mission->lock();
    engine->context().objective_history.push_back("x");
  };
  ASSERT_TRUE(run(console.run_on(terminal)));
  const std::vector<std::size_t> expected = {0, 0, 0, 0, 0, 0, 0, 7, 7, 7, 7, 7, 7, 7, 7, 15, 15};
  EXPECT_EQ(seen, expected);
  // The mesh cache was filled before the first frame.
  EXPECT_EQ(terminal.log[2].find("Loading..."), std::string::npos);
}

TEST_F(ConsoleLoop, AFailingSizeReadEndsTheRunWithItsErrorAfterTheRestore) {
  // The first size() call succeeds; the second one fails, after the empty input gives the loop
  // another pass.
  terminal.fail_size_at_call = 2;
  terminal.inputs.emplace_back();
  const auto result = run(console.run_on(terminal));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to read the terminal size: gone");
  EXPECT_EQ(tail(terminal.log, 3), restore_tail());
}

// The restore's failure ends the run with that failure, before the loop's; the cursor that the
// frames hid is shown again all the same, or that failure is reported too.
TEST_F(ConsoleLoop, AFailingRestoreGivesItsOwnErrorAndStillShowsTheCursor) {
  terminal.fail_raw_off = true;
  terminal.fail_size_at_call = 2;
  terminal.inputs.emplace_back();
  const auto result = run(console.run_on(terminal));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to disable raw mode: gone");
  EXPECT_EQ(terminal.log.back(), kShowCursor);
  // After raw-off fails no leave sequence is written, yet the last write still shows the cursor.
  EXPECT_EQ(std::count(terminal.log.begin(), terminal.log.end(), std::string(kLeaveSequence)), 0);
}

TEST_F(ConsoleLoop, ACursorThatCannotBeShownAgainIsReported) {
  terminal.fail_raw_off = true;
  // Writes 1 and 2 succeed and every later one fails. The cursor write therefore fails too; its
  // error goes to stderr while the returned error stays the raw-off one.
  terminal.fail_writes_from = 3;  // the enter sequence and the first frame go out
  ::testing::internal::CaptureStderr();
  const auto result = run(console.run_on(terminal));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to disable raw mode: gone");
  EXPECT_EQ(err, "Failed to show the cursor: write: gone\n");
}

// Keys that come in one read are acted on one a pass, each pass with its frame, the typed text
// of the line drawn before its Enter takes effect.
TEST_F(ConsoleLoop, KeysOfOneReadTakeOnePassEach) {
  terminal.inputs = {"ab\r"};
  ASSERT_TRUE(run(console.run_on(terminal)));
  EXPECT_EQ(terminal.reads, 2);         // "ab\r", then the closing "q"
  EXPECT_EQ(console.state().tick, 4U);  // a, b and Enter, then q
  const auto typed = std::find_if(terminal.log.begin(), terminal.log.end(),
                                  [](const std::string& w) { return w.find("ab") != w.npos; });
  EXPECT_NE(typed, terminal.log.end());
}

// A terminal sends Alt+q as one write; an ESC that ends a read is the Esc key, so the q that
// follows in the next read quits.
TEST_F(ConsoleLoop, AnEscThatEndsAReadIsTheEscKey) {
  // The "x" is never read, since the q in the second read quits.
  terminal.inputs = {"\x1b", "q", "x"};
  ASSERT_TRUE(run(console.run_on(terminal)));
  EXPECT_EQ(terminal.reads, 2);
  EXPECT_EQ(console.state().input_line, "");
  // In one read, ESC q stays Alt+q, which types the q.
  terminal.inputs = {"\x1bq"};
  // The fake's counter carries over between runs, so it is reset. The console state also carries
  // over and is checked again below.
  terminal.reads = 0;
  ASSERT_TRUE(run(console.run_on(terminal)));
  EXPECT_EQ(terminal.reads, 2);
  EXPECT_EQ(console.state().input_line, "q");
}

TEST_F(ConsoleLoop, WithoutRawModeNothingIsWrittenAndTheErrorIsGiven) {
  terminal.fail_raw_mode = true;
  const auto result = run(console.run_on(terminal));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to enable raw mode: not a terminal");
  EXPECT_TRUE(terminal.log.empty());
}

TEST_F(ConsoleLoop, ACancelledRunStopsAtItsWaitAndRestoresTheTerminal) {
  using namespace asio::experimental::awaitable_operators;
  terminal.block_reads = true;
  // Races the run against a 20 ms timer. When the timer wins, || cancels the run, and index 1
  // names the timer. The terminal must still be restored after the cancellation.
  auto race = [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer soon(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    auto console_run = console.run_on(terminal);
    auto timer_wait = soon.async_wait(asio::use_awaitable);
    co_return (co_await (std::move(console_run) || std::move(timer_wait))).index();
  };
  EXPECT_EQ(run(race()), 1U);
  EXPECT_EQ(tail(terminal.log, 3), restore_tail());
}

TEST_F(ConsoleLoop, ChatSubmissionStoresBothMessagesAndRecordsTheActivity) {
  // "/session work" picks the session the messages are stored in, and Ctrl+D (\x04) starts a
  // discovery scan. The assistant reply is only checked for its "Error: " prefix and its stored
  // copy.
  terminal.inputs = {"/session work\r", "hi\r", "\x04"};
  ASSERT_TRUE(run(console.run_on(terminal)));
  const auto& lines = console.state().chat_lines;
  // lines[0] is the entry that the initial state already holds.
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[1], (ChatLine{"System", "Session set to: work"}));
  EXPECT_EQ(lines[2], (ChatLine{"You", "hi"}));
  EXPECT_EQ(lines[3].sender, "Tessaly");
  EXPECT_TRUE(lines[3].text.starts_with("Error: ")) << lines[3].text;
  EXPECT_EQ(console.state().status_text, "Discovery scan complete");
  EXPECT_EQ(console.state().activities,
            (std::vector<std::string>{"Chat: User asked: hi", std::string(kDiscoveryActivity)}));

  // Both the user message and the reply are stored under "work", with their roles, in the order
  // sent.
  auto stored = run(chat->get_history("work"));
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2U);
  EXPECT_EQ((*stored)[0].content, "hi");
  EXPECT_EQ((*stored)[0].role, chat_history::MessageRole::User);
  EXPECT_EQ((*stored)[1].content, lines[3].text);
  EXPECT_EQ((*stored)[1].role, chat_history::MessageRole::Assistant);
}

TEST_F(ConsoleLoop, AMouseClickOnTheTabBarSwitchesNothing) {
  // A press and a release (SGR) at column 12, row 1, which is the tab bar, then an X10 report.
  // None of these becomes a key, so neither the tab nor the input line changes.
  terminal.inputs = {"\x1b[<0;12;1M\x1b[<0;12;1m", "\x1b[M !!"};
  ASSERT_TRUE(run(console.run_on(terminal)));
  EXPECT_EQ(console.state().selected_tab, 0);
  EXPECT_EQ(console.state().input_line, "");
}

}  // namespace
}  // namespace tessaly::tui
