// The terminal console end to end: the built binary inside a tmux pane of its own server,
// chatting against the fake model server, switching tabs, the help overlay, a mouse report
// that must change nothing, log lines over the screen, and the quit key and the stop signals
// that give the normal screen back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "config/example.h"
#include "support/e2e.h"
#include "support/fake_model_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

using testing::FakeModelServer;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ProcessOptions;
using testing::read_file;
using testing::Reply;
using testing::run_process;
using testing::shell_quote;
using testing::TempDir;
using namespace std::chrono_literals;

// One tmux server on a socket of the test's own, killed with everything in it at the end.
class Tmux {
 public:
  explicit Tmux(const TempDir& dir) : socket_((dir / "tmux.sock").string()) {}
  ~Tmux() { (void)tmux({"kill-server"}); }

  testing::ProcessResult tmux(std::vector<std::string> args) const {
    std::vector<std::string> all = {"-S", socket_, "-f", "/dev/null"};
    all.insert(all.end(), args.begin(), args.end());
    ProcessOptions o;
    o.timeout = 10s;
    o.env["TMUX"] = std::nullopt;
    return run_process("/usr/bin/tmux", all, o);
  }
  std::string screen() const { return tmux({"capture-pane", "-p", "-t", "tui"}).out; }
  void keys(std::vector<std::string> keys) const {
    std::vector<std::string> args = {"send-keys", "-t", "tui"};
    args.insert(args.end(), keys.begin(), keys.end());
    tmux(args);
  }
  // Polls the pane until `pred` holds; at most 200 looks, 100 ms apart.
  bool wait_for(const std::function<bool(const std::string&)>& pred) const {
    for (int i = 0; i < 200; ++i) {
      if (pred(screen())) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  bool wait_for_text(const std::string& text) const {
    return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }

 private:
  std::string socket_;
};

// The example configuration with its endpoint on the fake server, one try per request.
// Each test has the node's fixed ports to itself, in a private network namespace.
bool in_own_namespace(const std::string& test) {
  return testing::in_own_namespace("Console." + test, 150s, testing::WithoutNamespace::kFail);
}

std::string config_for(const FakeModelServer& server) {
  std::string text(config::EXAMPLE_CONFIG);
  const auto replace = [&text](std::string_view from, const std::string& to) {
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
  };
  replace("base_url = \"http://127.0.0.1:11434\"", "base_url = \"" + server.base_url() + "\"");
  replace("max_retries = 3", "max_retries = 0");
  return text;
}

// The command a pane runs: the node in `dir` with `env` (options and settings of env(1)), then its
// exit status written to `dir`/exit_status; the pane stays open after it.
std::string node_command(const TempDir& dir, const std::string& env) {
  return "cd " + shell_quote(dir.path().string()) + " && env -u TMUX " + env + " NO_COLOR=1 " +
         shell_quote(TESSALY_BINARY) + " start --desktop --tui; echo $? > exit_status; sleep 120";
}

// The node's process: the pane's shell's child (env replaces itself with it); -1 when none.
pid_t node_pid(const Tmux& t) {
  const std::string shell = std::to_string(
      std::atoi(t.tmux({"display-message", "-p", "-t", "tui", "#{pane_pid}"}).out.c_str()));
  const int child = std::atoi(read_file("/proc/" + shell + "/task/" + shell + "/children").c_str());
  return child > 0 ? child : -1;
}

bool exited(const TempDir& dir) {
  return std::filesystem::exists(dir / "exit_status") && !read_file(dir / "exit_status").empty();
}

TEST(Console, ChatTabsHelpMouseAndQuitInATerminal) {
  if (!in_own_namespace("ChatTabsHelpMouseAndQuitInATerminal")) return;
  testing::clear_proxy_environment();
  TempDir dir;
  FakeModelServer server;
  server.on("/v1/chat/completions", Reply::json(200, testing::chat_reply_json("PONG-REPLY")));
  { std::ofstream(dir / "tessaly.toml") << config_for(server); }
  const std::string command = node_command(dir, "TESSALY_LOG_FILTER=off");
  Tmux t(dir);
  ASSERT_EQ(
      t.tmux({"new-session", "-d", "-s", "tui", "-x", "100", "-y", "30", command}).exit_status, 0);

  ASSERT_TRUE(t.wait_for_text("Tessaly Chat")) << t.screen();
  ASSERT_TRUE(t.wait_for_text("Type your message...")) << t.screen();
  t.keys({"-l", "hello there"});
  ASSERT_TRUE(t.wait_for_text("hello there▎")) << t.screen();
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for_text("Tessaly: PONG-REPLY"))
      << t.screen() << "requests: " << server.request_count();
  EXPECT_THAT(t.screen(), HasSubstr("You: hello there"));
  ASSERT_EQ(server.request_count("/v1/chat/completions"), 1U);
  EXPECT_THAT(server.requests()[0].body, HasSubstr("User: hello there"));

  t.keys({"2"});
  ASSERT_TRUE(t.wait_for_text("Swarm Overview")) << t.screen();
  t.keys({"Right"});
  ASSERT_TRUE(t.wait_for_text("Mesh Status")) << t.screen();
  t.keys({"4"});
  ASSERT_TRUE(t.wait_for_text("Economic Engine")) << t.screen();
  t.keys({"Left"});
  ASSERT_TRUE(t.wait_for_text("Mesh Status")) << t.screen();

  // A click on " Chat " as an SGR report: its digits must not switch tabs. F1 after it shows
  // that the report has been read.
  t.keys({"-H", "1b", "5b", "3c", "30", "3b", "33", "3b", "31", "4d", "1b", "5b", "3c", "30", "3b",
          "33", "3b", "31", "6d"});
  t.keys({"F1"});
  ASSERT_TRUE(t.wait_for_text("Tessaly Desktop Console")) << t.screen();
  EXPECT_THAT(t.screen(), HasSubstr("Mesh Status"));
  EXPECT_THAT(t.screen(), Not(HasSubstr("Tessaly Chat")));

  t.keys({"q"});
  ASSERT_TRUE(t.wait_for([&](const std::string&) { return exited(dir); }));
  EXPECT_EQ(read_file(dir / "exit_status"), "0\n");
  EXPECT_EQ(t.tmux({"display-message", "-p", "-t", "tui", "#{alternate_on}"}).out, "0\n");
  const std::string normal = t.screen();
  EXPECT_THAT(normal, HasSubstr("Tessaly desktop node running"));
  EXPECT_THAT(normal, Not(HasSubstr("Tessaly Chat")));
}

TEST(Console, WithoutATerminalTheRunEndsWithItsErrorAndStatusZero) {
  if (!in_own_namespace("WithoutATerminalTheRunEndsWithItsErrorAndStatusZero")) return;
  TempDir dir;
  ProcessOptions o;
  o.cwd = dir.path();
  o.env["NO_COLOR"] = "1";
  o.env["TESSALY_LOG_FILTER"] = "off";
  const auto r = run_process(TESSALY_BINARY, {"start", "--desktop", "--tui"}, o);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("Error running TUI: Failed to enable raw mode: "));
  EXPECT_THAT(r.out, HasSubstr("  Interface: TUI Enabled\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("\x1b[?1049h")));
  EXPECT_THAT(r.out, Not(HasSubstr("Shutting down")));
}

// A service manager stops the node with SIGTERM, a closed terminal with SIGHUP: each ends the
// console as an interrupt does, the normal screen back before the closing line.
TEST(Console, StopSignalsRestoreTheTerminalAndEndWithStatusZero) {
  if (!in_own_namespace("StopSignalsRestoreTheTerminalAndEndWithStatusZero")) return;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    Tmux t(dir);
    ASSERT_EQ(t.tmux({"new-session", "-d", "-s", "tui", "-x", "100", "-y", "30",
                      node_command(dir, "TESSALY_LOG_FILTER=off")})
                  .exit_status,
              0);
    ASSERT_TRUE(t.wait_for_text("Tessaly Chat")) << t.screen();
    const pid_t node = node_pid(t);
    ASSERT_GT(node, 0);
    ASSERT_EQ(::kill(node, signal), 0);
    ASSERT_TRUE(t.wait_for([&](const std::string&) { return exited(dir); })) << t.screen();
    EXPECT_EQ(read_file(dir / "exit_status"), "0\n");
    // Normal screen, every mouse mode off, the cursor shown.
    EXPECT_EQ(t.tmux({"display-message", "-p", "-t", "tui",
                      "#{alternate_on} #{mouse_any_flag} #{mouse_all_flag} #{mouse_button_flag} "
                      "#{mouse_standard_flag} #{mouse_sgr_flag} #{cursor_flag}"})
                  .out,
              "0 0 0 0 0 0 1\n");
    const std::string normal = t.screen();
    EXPECT_THAT(normal, Not(HasSubstr("Tessaly Chat")));
    const auto running = normal.find("Tessaly desktop node running");
    ASSERT_NE(running, std::string::npos) << normal;
    EXPECT_NE(normal.find("\nShutting down...\n", running), std::string::npos) << normal;
  }
}

// With the default log level, a chat's log lines are written over the screen; the console
// draws its next frame whole, so the tab bar stays on the first row and the status bar on the
// last.
TEST(Console, LogLinesOverTheScreenAreDrawnOverWhole) {
  if (!in_own_namespace("LogLinesOverTheScreenAreDrawnOverWhole")) return;
  testing::clear_proxy_environment();
  TempDir dir;
  FakeModelServer server;
  server.on("/v1/chat/completions", Reply::json(200, testing::chat_reply_json("PONG-REPLY")));
  { std::ofstream(dir / "tessaly.toml") << config_for(server); }
  Tmux t(dir);
  ASSERT_EQ(t.tmux({"new-session", "-d", "-s", "tui", "-x", "100", "-y", "30",
                    node_command(dir, "-u TESSALY_LOG_FILTER")})
                .exit_status,
            0);
  ASSERT_TRUE(t.wait_for_text("Type your message...")) << t.screen();
  t.keys({"-l", "hello there"});
  ASSERT_TRUE(t.wait_for_text("hello there▎")) << t.screen();
  t.keys({"Enter"});
  ASSERT_TRUE(t.wait_for_text("Tessaly: PONG-REPLY")) << t.screen();
  const auto whole = [](const std::string& screen) {
    std::vector<std::string> rows;
    std::istringstream in(screen);
    for (std::string row; std::getline(in, row);) rows.push_back(row);
    return rows.size() == 30 && rows.front().starts_with("  Chat  │  Swarm  │") &&
           rows.back().starts_with(" Ready | F1:Help | 1-5:Tabs") &&
           screen.find(" INFO ") == std::string::npos;
  };
  EXPECT_TRUE(t.wait_for(whole)) << t.screen();
  t.keys({"q"});
  ASSERT_TRUE(t.wait_for([&](const std::string&) { return exited(dir); }));
  EXPECT_EQ(read_file(dir / "exit_status"), "0\n");
}

}  // namespace
}  // namespace tessaly
