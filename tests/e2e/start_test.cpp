// The start command end to end: the built binary in a fresh working directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>

#include "config/config.h"
#include "config/example.h"
#include "support/node.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Process;
using testing::ProcessOptions;
using testing::run_process;
using testing::TempDir;

// Reads the whole file in binary mode, so the text compares byte for byte with no newline
// translation.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Plain lines only: log lines begin with a time stamp.
std::vector<std::string> plain_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // A log line starts with a time stamp: index 4 is the dash after a four-digit year, and the
    // stamp's closing 'Z' sits at index 26 with a space after it. A plain line such as "  Mode:
    // Standard" has a space at index 4, so it is kept. Empty lines are kept too, because the tails
    // checked below contain "".
    if (line.size() > 4 && line[4] == '-' && line.find("Z ") == 26) continue;
    lines.push_back(line);
  }
  return lines;
}

// Every line of standard output, with the time stamps of log lines replaced by "TIME".
std::vector<std::string> masked_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // The length check keeps substr(27) in range. The first 27 characters (the stamp up to its
    // 'Z') become "TIME", and the rest starts at the space after the 'Z'. That is why the
    // transcript reads "TIME  INFO" with the original spacing. Unlike plain_lines, only the 'Z' is
    // checked, not the space after it.
    if (line.size() > 27 && line[4] == '-' && line[26] == 'Z') line = "TIME" + line.substr(27);
    lines.push_back(line);
  }
  return lines;
}

// A first start in an empty directory finds no config file, so it runs on defaults and writes the
// example file. The whole standard output must then match this transcript line for line, in order.
TEST(StartCommand, StandardModeTranscript) {
  TempDir dir;
  const auto r = run_process(TESSALY_BINARY, {"start"}, testing::node_options(dir.path()));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  // Output opens with a blank line, and "Auth: disabled" appears twice: once in the config summary
  // and again in the component list.
  const std::vector<std::string> expected = {
      "",
      "=== Tessaly Starting ===",
      "",
      "TIME  INFO tessaly::config: No config file at ./tessaly.toml — using defaults",
      "  Config: Using defaults",
      "  Server: 127.0.0.1:5001",
      "  Auth: disabled",
      "  Memory backend: Local store (built-in)",
      "  Wrote example config to ./tessaly.toml",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one line split in two
      "TIME  INFO tessaly::mission_engine::planner: Initializing Strategic Planner with "
      "OllamaBrain",
      "TIME  INFO tessaly::economic_engine: Creating Economic Engine",
      "TIME  INFO tessaly::economic_engine::cost_benefit_analyzer: Creating Cost-Benefit Analyzer",
      "TIME  INFO tessaly::economic_engine::resource_allocator: Creating Resource Allocator",
      "TIME  INFO tessaly::economic_engine::roi_tracker: Creating ROI Tracker",
      "TIME  INFO tessaly::economic_engine::credit_system: Creating Credit System",
      "TIME  INFO tessaly::economic_engine::micro_revenue_generator: Creating Micro Revenue "
      "Generator",
      "TIME  INFO tessaly::security: Initializing encryption with password-derived key",
      "TIME  INFO tessaly::security: Encryption initialized successfully",
      "  PQ Encryption: disabled (set pq_enabled = true in config)",
      "TIME  INFO tessaly::cognitive_mesh::registry: Registering model: default/default "
      "(capabilities: [General], endpoint: default)",
      "TIME  INFO tessaly::cognitive_mesh::registry: Registering model: deepseek-v3.2:cloud "
      "(capabilities: [Reasoning], endpoint: default)",
      "TIME  INFO tessaly::cognitive_mesh::registry: Registering model: qwen3-coder:480b-cloud "
      "(capabilities: [Coding], endpoint: default)",
      "TIME  INFO tessaly::cognitive_mesh::registry: Registering model: glm-5.1:cloud "
      "(capabilities: [General, Fast], endpoint: default)",
      "TIME  INFO tessaly::cognitive_mesh::registry: Registering model: minimax-m2.7:cloud "
      "(capabilities: [Creative], endpoint: default)",
      "  Mission Engine: Ready (Shared)",
      "  Swarm Manager: Ready (Shared)",
      "  Memory Store: Ready (./tessaly_memory.db)",
      "  Economic Engine: Ready (Shared)",
      "  Security: Ready",
      "  Messaging: Ready",
      "  Chat History: Ready",
      "  Cognitive Router: Ready",
      "  Cloud Node: Ready",
      "  Auth: disabled",
      "  Vesker: disabled",
      "  Orrevan: disabled",
      "",
      "  Mode: Standard",
      "",
      "✓ Tessaly ready for missions",
  };
  // Comparing whole vectors makes a failure print both transcripts, so any reordered, missing or
  // extra line shows up.
  EXPECT_EQ(masked_lines(r.out), expected);
}

// The filter value is unparsable. The binary says so once on standard error, emits no log line at
// all, and still prints every plain summary line.
TEST(StartCommand, AnUnparsableLogFilterSilencesLoggingButNotTheLines) {
  TempDir dir;
  auto options = testing::node_options(dir.path());
  options.env["TESSALY_LOG_FILTER"] = "verbose=1=2";
  const auto r = run_process(TESSALY_BINARY, {"start"}, options);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_TRUE(r.err.starts_with("Ignoring `TESSALY_LOG_FILTER=\"verbose=1=2\"`: ")) << r.err;
  // Masked and plain lines agree only when plain_lines dropped nothing and masked_lines rewrote
  // nothing, that is, when no time-stamped line was printed.
  EXPECT_EQ(masked_lines(r.out), plain_lines(r.out));  // no log line at all
  EXPECT_THAT(r.out, HasSubstr("  Cloud Node: Ready\n"));
}

// Each summary line must follow the config file: host, port, Vesker and Orrevan. Auth is turned on
// here through the environment instead. The memory backend line shows Orrevan once Orrevan is
// enabled.
TEST(StartCommand, SummaryFollowsTheConfiguration) {
  TempDir dir;
  auto cfg = config::TessalyConfig::defaults();
  cfg.server.host = "0.0.0.0";
  cfg.server.port = 8080;
  cfg.vesker.enabled = true;
  cfg.orrevan.enabled = true;
  // Gives three endpoints: "a" and "b" are enabled copies of the default, and "c" is disabled.
  cfg.llm.endpoints.push_back(cfg.llm.endpoints[0]);
  cfg.llm.endpoints[0].name = "a";
  cfg.llm.endpoints[1].name = "b";
  auto disabled = cfg.llm.endpoints[0];
  disabled.name = "c";
  disabled.enabled = false;
  cfg.llm.endpoints.push_back(disabled);
  std::ofstream(dir / "node.toml") << *cfg.to_toml_pretty();
  auto options = testing::node_options(dir.path());
  options.env["TESSALY_AUTH_ENABLED"] = "yes";
  // The relative path "node.toml" is looked up in the working directory and echoed as given in the
  // "Config:" line.
  const auto r = run_process(TESSALY_BINARY, {"start", "--config", "node.toml"}, options);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  for (const char* line :
       {"  Config: node.toml\n", "  Server: 0.0.0.0:8080\n", "  Auth: ENABLED\n",
        "  Memory backend: Orrevan (knowledge engine)\n", "  Vesker: ENABLED\n",
        "  Orrevan: ENABLED\n", "Registering model: a/default", "Registering model: b/default"}) {
    EXPECT_THAT(r.out, HasSubstr(line));
  }
  // A disabled endpoint is never registered.
  EXPECT_THAT(r.out, Not(HasSubstr("c/default")));
  // If a name were missing, find would return npos, the largest value, so these orderings fail.
  // The configured endpoints must register in file order and before the built-in model list.
  EXPECT_LT(r.out.find("a/default"), r.out.find("b/default"));
  EXPECT_LT(r.out.find("b/default"), r.out.find("deepseek-v3.2:cloud"));
}

// The first run writes the example; the second finds it, loads it and writes nothing more.
TEST(StartCommand, FirstStartWritesTheExampleOnceAndTheNextLoadsItAsTheDefaults) {
  TempDir dir;
  const auto first = run_process(TESSALY_BINARY, {"start"}, testing::node_options(dir.path()));
  ASSERT_EQ(first.exit_status, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("  Config: Using defaults\n"));
  EXPECT_THAT(first.out, HasSubstr("  Wrote example config to ./tessaly.toml\n"));
  EXPECT_EQ(read_file(dir / "tessaly.toml"), config::EXAMPLE_CONFIG);
  // Masking with perms::all keeps only the nine permission bits. The example must be owner
  // read/write only, that is 0600.
  EXPECT_EQ(
      std::filesystem::status(dir / "tessaly.toml").permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  const auto second = run_process(TESSALY_BINARY, {"start"}, testing::node_options(dir.path()));
  ASSERT_EQ(second.exit_status, 0) << second.err;
  EXPECT_THAT(second.out, HasSubstr("  Config: ./tessaly.toml\n"));
  EXPECT_THAT(second.out, HasSubstr("INFO tessaly::config: Config loaded from ./tessaly.toml"));
  EXPECT_THAT(second.out, Not(HasSubstr("Wrote example config")));
  EXPECT_EQ(second.err, "");
}

// "[server" is an unterminated table header. The summary still names the file but shows default
// server values, and the file is neither replaced by the example nor changed.
TEST(StartCommand, AnUnparsableFileIsShownUsedAsDefaultsAndLeftAlone) {
  TempDir dir;
  const std::string text = "[server\nport = \"x\"\n";
  std::ofstream(dir / "bad.toml") << text;
  const auto r =
      run_process(TESSALY_BINARY, {"start", "-c", "bad.toml"}, testing::node_options(dir.path()));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  Config: bad.toml\n  Server: 127.0.0.1:5001\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Wrote example config")));
  EXPECT_EQ(read_file(dir / "bad.toml"), text);
}

// The parent directories do not exist, so creating the example fails with ENOENT. This is only a
// warning, and the start still reaches its ready line.
TEST(StartCommand, UnwritableExamplePathWarnsAndGoesOn) {
  TempDir dir;
  const auto r = run_process(TESSALY_BINARY, {"start", "-c", "missing/dir/x.toml"},
                             testing::node_options(dir.path()));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(r.out, HasSubstr("  Config: Using defaults\n"));
  EXPECT_EQ(r.err,
            "Warning: Could not write example config: No such file or directory (os error 2)\n");
  EXPECT_THAT(r.out, HasSubstr("✓ Tessaly ready for missions"));
}

// The link points at a missing target, so the config looks absent. The example write is still
// refused because the link itself holds the name, and the target must not be created through it.
TEST(StartCommand, ADanglingLinkIsNeverFollowed) {
  TempDir dir;
  std::filesystem::create_symlink(dir / "target.toml", dir / "tessaly.toml");
  const auto r = run_process(TESSALY_BINARY, {"start"}, testing::node_options(dir.path()));
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_THAT(r.err, HasSubstr("Warning: Could not write example config: File exists"));
  EXPECT_FALSE(std::filesystem::exists(dir / "target.toml"));
}

// Only the last lines are compared, because log lines are filtered out and the earlier summary is
// covered above. "--tui" alone stays in Standard mode; "--mobile" switches to the mobile tail.
TEST(StartCommand, ModeLines) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {{"start"}, {"", "  Mode: Standard", "", "✓ Tessaly ready for missions"}},
      {{"start", "--tui"}, {"", "  Mode: Standard", "", "✓ Tessaly ready for missions"}},
      {{"start", "--mobile", "--tui"},
       {"", "  Mode: Mobile Node", "",
        "✓ Tessaly mobile node running (Not fully implemented in CLI)"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto r = run_process(TESSALY_BINARY, c.args, testing::node_options(dir.path()));
    EXPECT_EQ(r.exit_status, 0);
    const auto lines = plain_lines(r.out);
    // Guards the iterator arithmetic below: a shorter output would otherwise step before
    // lines.begin().
    ASSERT_GE(lines.size(), c.tail.size());
    // The cast keeps the size subtraction on the signed difference type of the iterator.
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(c.tail.size()),
                                       lines.end()),
              c.tail);
  }
}

// Each case uses a fresh directory and node. The signal is sent only after the last startup line
// appears, and every case must end with status 0 and the shutdown line.
TEST(StartCommand, DesktopModeStopsOnInterruptTerminateAndHangUpAlike) {
  struct Case {
    std::vector<std::string> args;
    int signal;
  };
  // Desktop wins over mobile. A service manager stops with SIGTERM, a closed terminal with SIGHUP.
  const Case cases[] = {{{"start", "--desktop"}, SIGINT},
                        {{"start", "--desktop", "--mobile"}, SIGINT},
                        {{"start", "--desktop"}, SIGTERM},
                        {{"start", "--desktop"}, SIGHUP}};
  for (const auto& c : cases) {
    // Labels any failure with the number of the signal being tested.
    SCOPED_TRACE(c.signal);
    TempDir dir;
    Process node(TESSALY_BINARY, c.args, testing::node_options(dir.path()));
    ASSERT_TRUE(node.wait_for_output("  Press Ctrl+C to stop\n", std::chrono::seconds(20)));
    node.send_signal(c.signal);
    const auto r = node.wait(std::chrono::seconds(20));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Log lines (the server's start line among them) may come anywhere between these.
    const auto lines = plain_lines(r.out);
    // Two blank lines separate "Press Ctrl+C to stop" from the shutdown message.
    const std::vector<std::string> tail = {"",
                                           "  Mode: Desktop Node",
                                           "  Interface: Web Dashboard (http://127.0.0.1:5001)",
                                           "",
                                           "✓ Tessaly desktop node running",
                                           "  Press Ctrl+C to stop",
                                           "",
                                           "",
                                           "Shutting down desktop node..."};
    ASSERT_GE(lines.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(tail.size()),
                                       lines.end()),
              tail)
        << r.out;
    // With both flags given, no mobile mode line may appear at all.
    EXPECT_THAT(r.out, Not(HasSubstr("Mode: Mobile")));
  }
}

// A console that fails at once (no terminal) and a server that fails at once (its port taken)
// end the run together, in either order: it ends cleanly every time.
TEST(StartCommand, AConsoleWithoutATerminalBesideATakenPortEndsCleanlyEveryTime) {
  // The holder keeps port 5001 taken while the test runs, so each node's server fails on bind, as
  // the expected errors show.
  const testing::TakenPort holder(5001);
  ASSERT_TRUE(holder.ok());
  // Listed in sorted order because each run's error lines are sorted before comparison, which
  // makes the order in which the two failures print irrelevant.
  const std::vector<std::string> expected_errors = {
      "Error running TUI: Failed to enable raw mode: Inappropriate ioctl for device",
      "Web Server Error: Address already in use (os error 98)"};
  // The two ends race. A stop that reached into the finished run, or that waited for an end it
  // had already missed, crashed or hung about one run in eight: twenty runs, five at a time.
  for (int batch = 0; batch < 4 && !::testing::Test::HasFailure(); ++batch) {
    // Every node gets its own directory, and all five are started before any is waited on, so they
    // run at the same time.
    std::vector<TempDir> dirs(5);
    std::vector<std::unique_ptr<Process>> nodes;
    for (const auto& dir : dirs) {
      auto options = testing::node_options(dir.path());
      // Logging is off; only the status, the signal and the standard-error lines are checked.
      options.env["TESSALY_LOG_FILTER"] = "off";
      nodes.push_back(std::make_unique<Process>(
          TESSALY_BINARY, std::vector<std::string>{"start", "--desktop", "--tui"}, options));
    }
    for (auto& node : nodes) {
      const auto r = node->wait(std::chrono::seconds(30));
      EXPECT_FALSE(r.timed_out);
      // A nonzero signal here means the run was killed, for example by a crash, rather than
      // exiting.
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.exit_status, 0) << r.err;
      std::vector<std::string> errors;
      std::istringstream in(r.err);
      for (std::string line; std::getline(in, line);) errors.push_back(line);
      std::sort(errors.begin(), errors.end());
      EXPECT_EQ(errors, expected_errors) << r.err;
    }
  }
}

// While the first node runs, a second start in the same directory must fail on the lock of
// auth_keys.db. It exits 1 before printing any "Ready" line, and the first node then still stops
// cleanly.
TEST(StartCommand, ASecondNodeIsRefusedWhileTheFirstHoldsTheKeyStore) {
  TempDir dir;
  Process first(TESSALY_BINARY, {"start", "--desktop"}, testing::node_options(dir.path()));
  ASSERT_TRUE(first.wait_for_output("  Press Ctrl+C to stop\n", std::chrono::seconds(20)));
  const auto second = run_process(TESSALY_BINARY, {"start"}, testing::node_options(dir.path()));
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_THAT(second.err, HasSubstr("Error: IO error: While lock file: "));
  EXPECT_THAT(second.err, HasSubstr("auth_keys.db/LOCK"));
  EXPECT_THAT(second.out, Not(HasSubstr("Ready")));
  first.send_signal(SIGINT);
  EXPECT_EQ(first.wait(std::chrono::seconds(20)).exit_status, 0);
}

// The second node points at the holder's memory store through a link, so its own relative paths
// stay free. The failure then comes from the memory store lock alone, reported with each layer of
// its context.
TEST(StartCommand, AHeldMemoryStoreEndsTheStartWithItsContext) {
  TempDir dir;
  Process holder(TESSALY_BINARY, {"start", "--desktop"}, testing::node_options(dir.path()));
  ASSERT_TRUE(holder.wait_for_output("  Press Ctrl+C to stop\n", std::chrono::seconds(20)));
  // The same memory store through a link, so that its key store lies elsewhere and is free.
  std::filesystem::create_directory(dir / "other");
  // The link target is the holder's memory database in dir.
  std::filesystem::create_directory_symlink(dir / "tessaly_memory.db", dir / "other" / "memory");
  auto cfg = config::TessalyConfig::defaults();
  cfg.memory.path = "./memory";
  // Both relative paths resolve inside "other", the working directory set below: memory through
  // the link, chat to a file of its own.
  cfg.chat.path = "./chat.db";
  std::ofstream(dir / "other" / "tessaly.toml") << *cfg.to_toml_pretty();
  auto options = testing::node_options(dir.path());
  options.cwd = dir / "other";
  const auto r = run_process(TESSALY_BINARY, {"start"}, options);
  EXPECT_EQ(r.exit_status, 1) << r.out;
  EXPECT_THAT(r.err, HasSubstr("Error: Failed to initialize memory store: Failed to open memory "
                               "database: IO error: While lock file: "));
  holder.send_signal(SIGINT);
  EXPECT_EQ(holder.wait(std::chrono::seconds(20)).exit_status, 0);
}

// Starts the node with a soft limit of 256 under the test's own hard limit, then reads the running
// node's limits. For example, with a hard limit of 4096 the node is started with 256:4096 and must
// show 4096 for both.
TEST(StartCommand, RaisesTheSoftOpenFileLimitToTheHardOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  // An unlimited hard limit, or one of 256 or less, leaves no finite value above the starting soft
  // limit to check.
  if (own.rlim_max == RLIM_INFINITY || own.rlim_max <= 256) {
    GTEST_SKIP() << "no finite hard limit above 256 to raise to";
  }
  const std::string hard = std::to_string(own.rlim_max);
  TempDir dir;
  // prlimit applies the limits and then runs the binary in its place, so node.pid() below is the
  // node's pid.
  Process node("/usr/bin/prlimit", {"--nofile=256:" + hard, TESSALY_BINARY, "start", "--desktop"},
               testing::node_options(dir.path()));
  // Waiting for the last startup line ensures the limit has been raised before /proc is read.
  ASSERT_TRUE(node.wait_for_output("  Press Ctrl+C to stop\n", std::chrono::seconds(20)));
  // "Max open files            SOFT                 HARD                 files"
  std::string limits;
  {
    std::istringstream in(read_file("/proc/" + std::to_string(node.pid()) + "/limits"));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Max open files")) limits = line;
    }
  }
  // Skips the label, which itself contains spaces. The next two whitespace-separated fields are
  // the soft and hard values.
  std::istringstream fields(limits.substr(std::string_view("Max open files").size()));
  std::string soft;
  std::string max;
  fields >> soft >> max;
  EXPECT_EQ(soft, hard) << limits;
  EXPECT_EQ(max, hard) << limits;
  // Stops the node so the test leaves no process behind, and checks that it still exits 0.
  node.send_signal(SIGINT);
  EXPECT_EQ(node.wait(std::chrono::seconds(20)).exit_status, 0);
}

}  // namespace
}  // namespace tessaly
