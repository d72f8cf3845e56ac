// The command line as a user meets it: the built binary, its streams and exit statuses.
#include "main/cli.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

#include "common/overloaded.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

using testing::ProcessOptions;
using testing::run_process;
using testing::TempDir;

// Runs the built binary with argument lists and checks three things for each: the exit status,
// which stream carries a given text, and that the other stream stays empty. It also calls
// cli::parse directly, and describe renders each outcome as one line so that parsed records and
// parser exits compare as plain strings. quiet_env leaves TESSALY_LOG_FILTER as nullopt and sets
// NO_COLOR, so no log filter or colour escapes get into the checked output. The last two tests set
// TESSALY_LOG_FILTER on purpose. They show how an unparsable filter is reported, and how NO_COLOR
// and the filter together decide which log lines reach standard output.
enum class Stream { Out, Err };

// One run of the binary. The args are passed after the binary path and carry no program name,
// unlike the cli::parse cases below, which start with one.
struct CliCase {
  std::vector<std::string> args;
  // The expected exit status: 0 for help, version and commands that succeed, and 2 for every usage
  // error in the table.
  int status;
  Stream stream;
  // Only a substring of the chosen stream is checked. That is why an invocation such as the empty
  // one appears in two rows, each checking a different part of the same output.
  std::string fragment;
};

// Each test run starts from these two settings. With NO_COLOR at "1", any log line carries no
// escape codes, which the colour test below relies on.
ProcessOptions quiet_env() {
  ProcessOptions o;
  o.env["TESSALY_LOG_FILTER"] = std::nullopt;
  o.env["NO_COLOR"] = "1";
  return o;
}

TEST(CommandLine, StatusesStreamsAndTexts) {
  const std::string value_e = "caf\xC3\xA9!";  // five characters, six bytes
  // The store row expects "6 bytes" for value_e, so the reported size counts bytes, not
  // characters. The "--value=" row shows that an empty value after "=" counts as given and reports
  // 0 bytes.
  const CliCase cases[] = {
      {{}, 2, Stream::Err, "Usage: tessaly [OPTIONS] <COMMAND>"},
      {{}, 2, Stream::Err, "sovereign, local-first, cloud-optional AI agent"},
      {{"--help"}, 0, Stream::Out, "  start    Start the agent"},
      {{"-h"}, 0, Stream::Out, "-V, --version  Print version"},
      {{"help"}, 0, Stream::Out, "Print this message or the help of the given subcommand(s)"},
      {{"help", "start"}, 0, Stream::Out, "Configuration file [default: ./tessaly.toml]"},
      {{"help", "memory", "store"}, 0, Stream::Out, "--value <VALUE>"},
      {{"memory", "help", "list"}, 0, Stream::Out, "-t, --tag <TAG>"},
      {{"help", "nope"}, 2, Stream::Err, "error: unrecognized subcommand 'nope'"},
      {{"help", "help"}, 0, Stream::Out, "Usage: tessaly help [COMMAND]..."},
      {{"swarm", "help", "help"}, 0, Stream::Out, "Usage: tessaly swarm help [COMMAND]..."},
      {{"--version"}, 0, Stream::Out, "tessaly 0.1.0\n"},
      {{"-V"}, 0, Stream::Out, "tessaly 0.1.0\n"},
      {{"start", "-V"}, 2, Stream::Err, "error: unexpected argument '-V' found"},
      {{"start", "--config"}, 2, Stream::Err, "a value is required for '--config <CONFIG>'"},
      {{"start", "--help"}, 0, Stream::Out, "-t, --tui              Launch Terminal UI"},
      {{"start", "--desktop", "--desktop"}, 2, Stream::Err, "cannot be used multiple times"},
      {{"memory"}, 2, Stream::Err, "Manage memory"},
      {{"memory"}, 2, Stream::Err, "recall  Recall a memory"},
      {{"swarm"}, 2, Stream::Err, "disconnect  Disconnect from peer"},
      {{"mission"},
       2,
       Stream::Err,
       "the following required arguments were not provided:\n  --name <NAME>"},
      {{"mission", "--help"}, 0, Stream::Out, "-p, --params <PARAMS>  Mission parameters (JSON)"},
      {{"memory", "store", "-k", "a"}, 2, Stream::Err, "--value <VALUE>"},
      {{"bogus"}, 2, Stream::Err, "error: unrecognized subcommand 'bogus'"},
      {{"status", "extra"}, 2, Stream::Err, "Usage: tessaly status"},
      {{"status", "--verbose"}, 2, Stream::Err, "For more information, try '--help'."},
      {{"status"},
       0,
       Stream::Out,
       "\n=== Tessaly Status ===\n\n  Version:    0.1.0\n  Status:     Ready\n"
       "  Mode:       Desktop/Mobile capable\n\n  Use 'tessaly start --desktop' for full node\n"},
      {{"memory", "store", "-k", "my key", "-v", value_e},
       0,
       Stream::Out,
       "\n=== Storing Memory ===\n\n  Key: my key\n  Value: 6 bytes\n\n✓ Memory stored\n"},
      {{"memory", "store", "--key=k", "--value="}, 0, Stream::Out, "  Value: 0 bytes\n"},
      {{"memory", "recall", "-k", "x"},
       0,
       Stream::Out,
       "\n=== Recalling Memory ===\n\n  Key: x\n\n✓ Memory recalled\n"},
      {{"memory", "list"}, 0, Stream::Out, "\n=== Memory List ===\n\n  No memories stored yet\n"},
      {{"memory", "list", "--tag", "work"},
       0,
       Stream::Out,
       "\n=== Memory List ===\n\n  Tag: work\n  No memories stored yet\n"},
      {{"memory", "clear"}, 0, Stream::Out, "\n=== Clearing Memory ===\n\n\n✓ Memory cleared\n"},
      {{"swarm", "connect", "-p", "node-7 <x>"},
       0,
       Stream::Out,
       "\n=== Connecting to Peer ===\n\n  Peer: node-7 <x>\n\n✓ Connection established\n"},
      {{"swarm", "peers"}, 0, Stream::Out, "\n=== Connected Peers ===\n\n  No peers connected\n"},
      {{"swarm", "disconnect", "--peer", "p1"},
       0,
       Stream::Out,
       "\n=== Disconnecting from Peer ===\n\n  Peer: p1\n\n✓ Disconnected\n"},
      {{"status", "\xFF"}, 2, Stream::Err, "invalid UTF-8"},
      {{"start", "-c", "\xFF"},
       2,
       Stream::Err,
       "error: invalid UTF-8 was detected in one or more arguments\n\nUsage: tessaly start "
       "[OPTIONS]\n\nFor more information, try '--help'.\n"},
  };
  // joined is the argument list with a space after each argument. It is used only to label
  // failures.
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // Every row starts a new process, so rows that share arguments are separate runs.
    const auto r = run_process(TESSALY_BINARY, c.args, quiet_env());
    EXPECT_EQ(r.exit_status, c.status) << joined;
    const std::string& shown = c.stream == Stream::Out ? r.out : r.err;
    const std::string& other = c.stream == Stream::Out ? r.err : r.out;
    EXPECT_NE(shown.find(c.fragment), std::string::npos) << joined << "\n" << shown;
    // The other stream must be exactly empty. For example, "--help" may not also write anything to
    // stderr, and an error may not leak into stdout.
    EXPECT_EQ(other, "") << joined;
  }
}

// Writes an absent optional as "(absent)", so it stays distinct from an empty string. For example,
// "memory list" gives "tag=(absent)" while "-t ''" gives "tag=".
std::string shown(const std::optional<std::string>& text) { return text.value_or("(absent)"); }

// The parsed record in one line, or the parser's exit.
std::string describe(const cli::ParseOutcome& outcome) {
  // An Exit keeps only the text before its first newline. When there is no newline, find returns
  // npos and substr keeps the whole text. For "--version" the result is "exit 0 out: tessaly
  // 0.1.0", with the trailing newline dropped.
  if (const auto* exit = std::get_if<cli::Exit>(&outcome)) {
    return fmt::format("exit {} {}: {}", exit->status, exit->to_stderr ? "err" : "out",
                       exit->text.substr(0, exit->text.find('\n')));
  }
  // When the outcome is not an Exit, std::get takes the cli::Cli. Its command variant is visited
  // with one lambda per command, which Overloaded combines.
  return std::visit(
      Overloaded{
          [](const cli::Start& s) {
            // fmt writes the bools as "true" or "false", which is the text the expected strings
            // use.
            return fmt::format("start desktop={} mobile={} tui={} config={}", s.desktop, s.mobile,
                               s.tui, s.config);
          },
          [](const cli::Status&) { return std::string("status"); },
          [](const cli::Mission& m) {
            return fmt::format("mission name={} params={}", m.name, shown(m.params));
          },
          [](const cli::Memory& m) {
            // Memory and Swarm carry their own action variant, so each gets a nested visit that
            // names the subcommand and its fields.
            return std::visit(
                Overloaded{
                    [](const cli::MemoryStore& a) {
                      return fmt::format("memory store key={} value={}", a.key, a.value);
                    },
                    [](const cli::MemoryRecall& a) { return "memory recall key=" + a.key; },
                    [](const cli::MemoryList& a) { return "memory list tag=" + shown(a.tag); },
                    [](const cli::MemoryClear&) { return std::string("memory clear"); },
                },
                m.action);
          },
          [](const cli::Swarm& s) {
            return std::visit(
                Overloaded{
                    [](const cli::SwarmConnect& a) { return "swarm connect peer=" + a.peer; },
                    [](const cli::SwarmPeers&) { return std::string("swarm peers"); },
                    [](const cli::SwarmDisconnect& a) { return "swarm disconnect peer=" + a.peer; },
                },
                s.action);
          },
      },
      std::get<cli::Cli>(outcome).command);
}

// Here the first argument is the program name, as cli::parse expects. It shapes the usage lines
// the parser writes.
TEST(CommandLine, ParsedRecords) {
  struct Case {
    std::vector<std::string> args;
    std::string parsed;
  };
  const Case cases[] = {
      {{"tessaly", "start"}, "start desktop=false mobile=false tui=false config=./tessaly.toml"},
      {{"tessaly", "start", "--desktop", "--mobile", "-t", "-c", "other.toml"},
       "start desktop=true mobile=true tui=true config=other.toml"},
      {{"tessaly", "start", "--tui", "--config=a=b.toml"},
       "start desktop=false mobile=false tui=true config=a=b.toml"},
      {{"tessaly", "status"}, "status"},
      {{"tessaly", "mission", "-n", "x"}, "mission name=x params=(absent)"},
      {{"tessaly", "mission", "-p", "{\"a\": 1}", "--name", "two words"},
       "mission name=two words params={\"a\": 1}"},
      {{"tessaly", "memory", "store", "-k", "a", "-v", ""}, "memory store key=a value="},
      {{"tessaly", "memory", "recall", "--key", "a"}, "memory recall key=a"},
      {{"tessaly", "memory", "list"}, "memory list tag=(absent)"},
      {{"tessaly", "memory", "list", "-t", ""}, "memory list tag="},
      {{"tessaly", "memory", "clear"}, "memory clear"},
      {{"tessaly", "swarm", "connect", "--peer=p"}, "swarm connect peer=p"},
      {{"tessaly", "swarm", "peers"}, "swarm peers"},
      {{"tessaly", "swarm", "disconnect", "-p", "q"}, "swarm disconnect peer=q"},
      // The program name in usage lines is the file-name part of the first argument.
      {{"/opt/bin/tessaly-dev", "bogus"}, "exit 2 err: error: unrecognized subcommand 'bogus'"},
      {{"/opt/bin/tessaly-dev", "--version"}, "exit 0 out: tessaly 0.1.0"},
      {{"tessaly", "start", "-c", "-t"},
       "exit 2 err: error: a value is required for '--config "
       "<CONFIG>' but none was supplied"},
  };
  // describe keeps only the first line of an Exit's text, so these rows check the error or version
  // line, not the usage line below it.
  for (const auto& c : cases) EXPECT_EQ(describe(cli::parse(c.args)), c.parsed);
  // The usage line comes after the first line, so it is checked directly here. It shows that
  // "/opt/bin/tessaly-dev" is written as "tessaly-dev".
  const auto renamed = cli::parse({"/opt/bin/tessaly-dev", "mission"});
  ASSERT_TRUE(std::holds_alternative<cli::Exit>(renamed));
  EXPECT_NE(std::get<cli::Exit>(renamed).text.find("Usage: tessaly-dev mission"),
            std::string::npos);
}

// Like every other usage error, the usage line is that of the command the argument belongs to.
TEST(CommandLine, InvalidUtf8ShowsTheUsageOfItsCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string usage;
  };
  // Each row puts the bad argument at a different level, or inside an option's value or name. The
  // expected usage is always that of the deepest command reached. For example, "swarm help <bad>"
  // gives the swarm usage, not the usage of help.
  const Case cases[] = {
      {{"tessaly", "\xFF"}, "Usage: tessaly [OPTIONS] <COMMAND>"},
      {{"tessaly", "start", "-c", "\xFF"}, "Usage: tessaly start [OPTIONS]"},
      {{"tessaly", "start", "--config=\xFF.toml"}, "Usage: tessaly start [OPTIONS]"},
      {{"tessaly", "start", "--desktop", "--conf\xFF"}, "Usage: tessaly start [OPTIONS]"},
      {{"tessaly", "mission", "-p", "{}", "-n", "caf\xE9"},
       "Usage: tessaly mission [OPTIONS] --name <NAME>"},
      {{"tessaly", "memory", "\xFF"}, "Usage: tessaly memory [OPTIONS] <COMMAND>"},
      {{"tessaly", "memory", "store", "-k", "a", "-v", "\xC3"},
       "Usage: tessaly memory store --key <KEY> --value <VALUE>"},
      {{"tessaly", "swarm", "help", "\xFF"}, "Usage: tessaly swarm [OPTIONS] <COMMAND>"},
  };
  for (const auto& c : cases) {
    // The argument count alone does not single out a row, since several rows have four arguments.
    // The usage passed to ASSERT_TRUE names the row as well.
    SCOPED_TRACE(c.args.size());
    const auto outcome = cli::parse(c.args);
    ASSERT_TRUE(std::holds_alternative<cli::Exit>(outcome)) << c.usage;
    const auto& exit = std::get<cli::Exit>(outcome);
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.to_stderr);
    // The whole text must match exactly: the error line, a blank line, the usage, a blank line and
    // the hint, ending in a newline.
    EXPECT_EQ(exit.text, "error: invalid UTF-8 was detected in one or more arguments\n\n" +
                             c.usage + "\n\nFor more information, try '--help'.\n");
  }
}

// Unlike the table's substring checks, this compares the whole of standard output, including the
// leading and trailing blank lines.
TEST(CommandLine, InformationalBlocksAreExact) {
  const auto r = run_process(TESSALY_BINARY, {"memory", "list", "-t", "a"}, quiet_env());
  EXPECT_EQ(r.out, "\n=== Memory List ===\n\n  Tag: a\n  No memories stored yet\n");
}

// Each of the four runs must begin stderr with the notice, whether the command succeeds, prints
// version or help, or fails on an unknown subcommand.
TEST(LogFilterEnvironment, UnparsableFilterIsReportedAndSilencesLogging) {
  auto env = quiet_env();
  env.env["TESSALY_LOG_FILTER"] = "verbose=1=2";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, {"--version"}, {"--help"}, {"bogus"}}) {
    const auto r = run_process(TESSALY_BINARY, args, env);
    EXPECT_TRUE(r.err.starts_with("Ignoring `TESSALY_LOG_FILTER=\"verbose=1=2\"`: ")) << r.err;
  }
  // Despite the bad filter, "status" still exits 0 and prints its block.
  const auto r = run_process(TESSALY_BINARY, {"status"}, env);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.out.find("=== Tessaly Status ==="), std::string::npos);
}

// The mission command logs at info, warn and debug under several targets, so it shows what the
// colour rule and the filter let through.
TEST(LogFilterEnvironment, ColourAndFilterFollowTheEnvironment) {
  // escapes says whether stdout must contain an escape character. shown and hidden list substrings
  // that must or must not appear on stdout. err is the exact stderr expected.
  struct Case {
    std::optional<std::string> no_color;
    std::optional<std::string> filter;
    bool escapes;
    std::vector<std::string> shown;
    std::vector<std::string> hidden;
    std::string err;
  };
  // In the NO_COLOR cases, rows put " INFO " before info. When colour is on, rows check only the
  // message text, because the level is not checked in that form.
  const std::string info = "tessaly::mission_engine: Parsing user input: x";
  const std::string debug_plan = "DEBUG tessaly::mission_engine: Created task plan";
  const std::string debug_store = "DEBUG tessaly::memory_store: Memory entry stored successfully";
  // Both unset and empty NO_COLOR give escapes, so an empty value counts as unset. With no filter,
  // INFO lines show and DEBUG lines do not. The per-target filter shows the store's debug line and
  // hides every mission_engine line, even its info line. A filter value that is not valid unicode
  // is reported on stderr with its byte escaped, and INFO lines still show.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, {"Parsing user input: x"}, {"DEBUG"}, ""},
      {"", std::nullopt, true, {"Parsing user input: x"}, {"DEBUG"}, ""},
      {"1", std::nullopt, false, {" INFO " + info}, {"DEBUG"}, ""},
      {"1", "debug", false, {" INFO " + info, debug_plan, debug_store}, {}, ""},
      {"1", "tessaly::memory_store=debug", false, {debug_store}, {"tessaly::mission_engine"}, ""},
      {"1",
       "\xFF",
       false,
       {" INFO " + info},
       {"DEBUG"},
       "Ignoring `TESSALY_LOG_FILTER`: environment variable was not valid unicode: \"\\xFF\"\n"},
  };
  for (const auto& c : cases) {
    const std::string name = c.no_color.value_or("(unset)") + " / " + c.filter.value_or("(unset)");
    // Each case runs in a new temporary directory, so no store file left by an earlier run is
    // present.
    TempDir dir;
    ProcessOptions options;
    options.cwd = dir.path();
    options.env["NO_COLOR"] = c.no_color;
    options.env["TESSALY_LOG_FILTER"] = c.filter;
    const auto r = run_process(TESSALY_BINARY, {"mission", "-n", "x"}, options);
    EXPECT_EQ(r.exit_status, 0) << name << "\n" << r.err;
    // Log lines go to stdout, so only stdout is searched for the escape character.
    EXPECT_EQ(r.out.find('\x1b') != std::string::npos, c.escapes) << name;
    for (const auto& s : c.shown) EXPECT_NE(r.out.find(s), std::string::npos) << name << ": " << s;
    for (const auto& s : c.hidden) EXPECT_EQ(r.out.find(s), std::string::npos) << name << ": " << s;
    // stderr must be empty in every case except the invalid filter, which gets exactly one notice
    // line.
    EXPECT_EQ(r.err, c.err) << name;
  }
}

}  // namespace
}  // namespace tessaly
