/*
 * Tests how TessalyConfig::load handles each kind of file and how apply_env_overrides treats each
 * TESSALY_ variable. load falls back to the defaults when the file is missing, unreadable, not
 * UTF-8 or invalid; each outcome logs exactly one line, and environment overrides are applied
 * afterwards in every case. lookup turns a map into the EnvLookup that both calls take, so the
 * tests never touch the real environment. event and parse_error_event build the log lines that
 * testing::LogCapture is expected to record.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "common/log.h"
#include "config/config.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tessaly::config {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup lookup(const Env& env) {
  // The map is captured by value, so the returned lookup stays usable after its argument is gone;
  // a missing name gives nullopt, meaning unset.
  return [env](const char* name) -> std::optional<std::string> {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return std::nullopt;
  };
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // Binary mode writes the bytes unchanged, including the byte-order mark and the non-UTF-8 bytes.
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A file that has every section except [orrevan], with a non-default port and auth enabled.
constexpr std::string_view kGoodFile =
    "[server]\nport = 7000\n[llm]\n[security]\n[swarm]\n[memory]\n[chat]\n"
    "[auth]\nenabled = true\n[logging]\n[vesker]\n";

// This is the record expected from kGoodFile: the llm table has no endpoints, so the list is
// empty, and the missing [orrevan] table gives OrrevanConfig::empty().
TessalyConfig good_file_record() {
  TessalyConfig c;
  c.server.port = 7000;
  c.llm.endpoints.clear();
  c.auth.enabled = true;
  c.orrevan = OrrevanConfig::empty();
  return c;
}

std::string event(std::string_view level, std::string_view message) {
  // Each expected line is the level, the target and the message, with control characters in the
  // message escaped.
  return fmt::format("{} tessaly::config: {}", level, log::escape_controls(message));
}

// The reader's text keeps its line feeds; the path is escaped as in every other line.
std::string parse_error_event(std::string_view path, std::string_view reader_text) {
  return fmt::format("WARN tessaly::config: Config parse error in {}: {} — using defaults",
                     log::escape_controls(path), reader_text);
}

std::vector<std::string> split_lines(std::string_view text) {
  // A line feed at the end leaves an empty last element, and text with no line feed gives one
  // element: "a\nb" gives {"a", "b"}.
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const std::size_t nl = text.find('\n', start);
    out.emplace_back(text.substr(start, nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

TEST(Load, EachFileOutcomeLogsOneLine) {
  testing::TempDir dir;
  write_file(dir / "good.toml", kGoodFile);
  // A leading byte-order mark must be skipped, since the case for this file expects the same
  // record as good.toml.
  write_file(dir / "bom.toml", "\xEF\xBB\xBF" + std::string(kGoodFile));
  write_file(dir / "latin1.toml", "[server]\nhost = \"caf\xE9\"\n");
  // Valid apart from one value: nothing of it may survive.
  write_file(dir / "bad.toml",
             "[server]\nport = \"7000\"\nhost = \"h\"\n[llm]\n[security]\n"
             "[swarm]\n[memory]\n[chat]\n[auth]\n[logging]\n[vesker]\n");
  write_file(dir / "empty.toml", "");
  std::filesystem::create_directory(dir / "folder");
  // A dangling symlink is reported the same way as a missing file.
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling.toml");
  // A FIFO with no writer must be read as empty without blocking the test.
  ASSERT_EQ(::mkfifo((dir / "fifo.toml").c_str(), 0600), 0);

  const auto p = [&dir](const char* name) { return (dir / name).string(); };
  struct Case {
    std::string path;
    TessalyConfig expected;
    std::string line;
  };
  const Case cases[] = {
      {p("good.toml"), good_file_record(), event("INFO", "Config loaded from " + p("good.toml"))},
      {p("bom.toml"), good_file_record(), event("INFO", "Config loaded from " + p("bom.toml"))},
      {p("missing.toml"), TessalyConfig::defaults(),
       event("INFO", "No config file at " + p("missing.toml") + " — using defaults")},
      {p("dangling.toml"), TessalyConfig::defaults(),
       event("INFO", "No config file at " + p("dangling.toml") + " — using defaults")},
      {p("folder"), TessalyConfig::defaults(),
       event("WARN", "Can't read config " + p("folder") +
                         ": Is a directory (os error 21) — using defaults")},
      {p("latin1.toml"), TessalyConfig::defaults(),
       event("WARN", "Can't read config " + p("latin1.toml") +
                         ": stream did not contain valid UTF-8 — using defaults")},
      {p("bad.toml"), TessalyConfig::defaults(),
       parse_error_event(p("bad.toml"),
                         "TOML parse error at line 2, column 8\n"
                         "  |\n"
                         "2 | port = \"7000\"\n"
                         "  |        ^^^^^^\n"
                         "invalid type: string \"7000\", expected u16\n")},
      {p("fifo.toml"), TessalyConfig::defaults(),  // no writer: read as empty, never waits
       parse_error_event(p("fifo.toml"), "missing field `server`\n")},
      {p("empty.toml"), TessalyConfig::defaults(),
       parse_error_event(p("empty.toml"), "missing field `server`\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    testing::LogCapture capture;
    // An empty lookup keeps environment overrides out of these cases.
    EXPECT_EQ(TessalyConfig::load(c.path, lookup({})), c.expected);
    EXPECT_EQ(capture.events(), std::vector<std::string>{c.line});
  }
}

// The warning spans the reader's lines, " — using defaults" alone on the last; a control
// character in the path is still escaped.
TEST(Load, ParseErrorShowsTheReaderLines) {
  testing::TempDir dir;
  // The line feed in the file name must come out escaped in the log line, while the reader's own
  // line feeds do not.
  const auto path = dir / "odd\nname.toml";
  write_file(path, "[server]\nhost = \"h\"\nport = [1]\n");
  testing::LogCapture capture;
  EXPECT_EQ(TessalyConfig::load(path, lookup({})), TessalyConfig::defaults());
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(split_lines(events[0]),
            (std::vector<std::string>{
                "WARN tessaly::config: Config parse error in " +
                    (dir / "odd\\nname.toml").string() + ": TOML parse error at line 3, column 8",
                "  |",
                "3 | port = [1]",
                "  |        ^^^",
                "invalid type: sequence, expected u16",
                " — using defaults",
            }));
}

TEST(Load, OverridesApplyAfterTheFileOrTheFallback) {
  testing::TempDir dir;
  write_file(dir / "good.toml", kGoodFile);
  write_file(dir / "bad.toml", "[server]\nport = 1.5\n");
  // Only the port and the orrevan flag are overridden, so every other field shows what the file or
  // the fallback gave.
  const Env env = {{"TESSALY_SERVER_PORT", "9000"}, {"TESSALY_ORREVAN_ENABLED", "1"}};

  TessalyConfig from_file = good_file_record();
  from_file.server.port = 9000;
  from_file.orrevan.enabled = true;  // the empty [orrevan] record, now enabled
  EXPECT_EQ(TessalyConfig::load(dir / "good.toml", lookup(env)), from_file);

  TessalyConfig from_defaults;
  from_defaults.server.port = 9000;
  from_defaults.orrevan.enabled = true;
  // A file that fails to parse and a missing file both fall back to the defaults, and the
  // overrides are applied on top of them.
  EXPECT_EQ(TessalyConfig::load(dir / "bad.toml", lookup(env)), from_defaults);
  EXPECT_EQ(TessalyConfig::load(dir / "absent.toml", lookup(env)), from_defaults);
}

TEST(Load, NonUtf8PathIsShownWithReplacementCharacters) {
  testing::TempDir dir;
  testing::LogCapture capture;
  // The name contains a byte that is not UTF-8, and the log shows it as a replacement character.
  const auto path = dir / "caf\xE9.toml";
  TessalyConfig::load(path, lookup({}));
  EXPECT_EQ(capture.events(),
            std::vector<std::string>{event("INFO", "No config file at " +
                                                       (dir / "caf\xEF\xBF\xBD.toml").string() +
                                                       " — using defaults")});
}

// Starts from two records so that every override is seen both changing a field and leaving
// it as it was.
TEST(EnvOverrides, EachVariableAndItsRule) {
  struct Case {
    const char* variable;
    std::string value;
    // The port follows a strict number rule: a leading + and leading zeros are accepted, but
    // spaces, overflow past 65535, signs on their own and trailing letters leave the port
    // unchanged. Flags accept true/1/yes/on and false/0/no/off in any case, and an empty value
    // counts as false.
    std::function<void(TessalyConfig&)> change;  // nullptr: the field stays as it was
  };
  const auto none = nullptr;
  const Case cases[] = {
      {"TESSALY_SERVER_HOST", "0.0.0.0", [](TessalyConfig& c) { c.server.host = "0.0.0.0"; }},
      {"TESSALY_SERVER_HOST", "", [](TessalyConfig& c) { c.server.host = ""; }},
      {"TESSALY_SERVER_HOST", " spaced ", [](TessalyConfig& c) { c.server.host = " spaced "; }},
      {"TESSALY_SERVER_PORT", "8080", [](TessalyConfig& c) { c.server.port = 8080; }},
      {"TESSALY_SERVER_PORT", "+8080", [](TessalyConfig& c) { c.server.port = 8080; }},
      {"TESSALY_SERVER_PORT", "0", [](TessalyConfig& c) { c.server.port = 0; }},
      {"TESSALY_SERVER_PORT", "65535", [](TessalyConfig& c) { c.server.port = 65535; }},
      {"TESSALY_SERVER_PORT", "065535", [](TessalyConfig& c) { c.server.port = 65535; }},
      {"TESSALY_SERVER_PORT", "65536", none},
      {"TESSALY_SERVER_PORT", "99999999999999999999", none},
      {"TESSALY_SERVER_PORT", "-1", none},
      {"TESSALY_SERVER_PORT", " 8080", none},
      {"TESSALY_SERVER_PORT", "8080 ", none},
      {"TESSALY_SERVER_PORT", "", none},
      {"TESSALY_SERVER_PORT", "+", none},
      {"TESSALY_SERVER_PORT", "++1", none},
      {"TESSALY_SERVER_PORT", "80a", none},
      {"TESSALY_LLM_DEFAULT_MODEL", "m", [](TessalyConfig& c) { c.llm.default_model = "m"; }},
      {"TESSALY_LLM_DEFAULT_ENDPOINT", "e", [](TessalyConfig& c) { c.llm.default_endpoint = "e"; }},
      {"TESSALY_LOG_LEVEL", "debug", [](TessalyConfig& c) { c.logging.level = "debug"; }},
      {"TESSALY_AUTH_ENABLED", "true", [](TessalyConfig& c) { c.auth.enabled = true; }},
      {"TESSALY_AUTH_ENABLED", "1", [](TessalyConfig& c) { c.auth.enabled = true; }},
      {"TESSALY_AUTH_ENABLED", "TRUE", [](TessalyConfig& c) { c.auth.enabled = true; }},
      {"TESSALY_AUTH_ENABLED", "Yes", [](TessalyConfig& c) { c.auth.enabled = true; }},
      {"TESSALY_AUTH_ENABLED", "on", [](TessalyConfig& c) { c.auth.enabled = true; }},
      {"TESSALY_AUTH_ENABLED", "false", [](TessalyConfig& c) { c.auth.enabled = false; }},
      {"TESSALY_AUTH_ENABLED", "0", [](TessalyConfig& c) { c.auth.enabled = false; }},
      {"TESSALY_AUTH_ENABLED", "NO", [](TessalyConfig& c) { c.auth.enabled = false; }},
      {"TESSALY_AUTH_ENABLED", "Off", [](TessalyConfig& c) { c.auth.enabled = false; }},
      {"TESSALY_AUTH_ENABLED", "", [](TessalyConfig& c) { c.auth.enabled = false; }},
      {"TESSALY_AUTH_ENABLED", "enable", none},
      {"TESSALY_AUTH_ENABLED", " true", none},
      {"TESSALY_VESKER_ENABLED", "1", [](TessalyConfig& c) { c.vesker.enabled = true; }},
      {"TESSALY_VESKER_ENABLED", "off", [](TessalyConfig& c) { c.vesker.enabled = false; }},
      {"TESSALY_VESKER_ENDPOINT", "http://v",
       [](TessalyConfig& c) { c.vesker.endpoint = "http://v"; }},
      {"TESSALY_ORREVAN_ENABLED", "YES", [](TessalyConfig& c) { c.orrevan.enabled = true; }},
      {"TESSALY_ORREVAN_ENABLED", "no", [](TessalyConfig& c) { c.orrevan.enabled = false; }},
      {"TESSALY_ORREVAN_ENDPOINT", "http://o",
       [](TessalyConfig& c) { c.orrevan.endpoint = "http://o"; }},
      {"TESSALY_ORREVAN_API_KEY", "", [](TessalyConfig& c) { c.orrevan.api_key = ""; }},
      {"TESSALY_ORREVAN_API_KEY", "k", [](TessalyConfig& c) { c.orrevan.api_key = "k"; }},
      {"TESSALY_ORREVAN_COLLECTION", "c",
       [](TessalyConfig& c) { c.orrevan.default_collection = "c"; }},
      {"TESSALY_SERVER_HOST", "caf\xE9", none},  // not UTF-8: as if unset
      {"TESSALY_AUTH_ENABLED", "\xFF", none},
      {"tessaly_server_host", "x", none},  // names are case-sensitive
  };

  TessalyConfig flipped;
  flipped.server.host = "h";
  flipped.server.port = 7000;
  flipped.auth.enabled = true;
  flipped.vesker.enabled = true;
  flipped.orrevan.enabled = true;
  flipped.orrevan.api_key = "old";
  for (const auto& c : cases) {
    // Each case runs from the defaults and from flipped, so a rule that only ever sets a value, or
    // only ever clears one, shows up in one of the two runs.
    for (const TessalyConfig& start : {TessalyConfig::defaults(), flipped}) {
      SCOPED_TRACE(fmt::format("{}={}", c.variable, c.value));
      TessalyConfig config = start;
      config.apply_env_overrides(lookup({{c.variable, c.value}}));
      TessalyConfig expected = start;
      // A null change means the variable must leave the record exactly as it started.
      if (c.change) c.change(expected);
      EXPECT_EQ(config, expected);
    }
  }
}

TEST(EnvOverrides, OnlyAnUnclearFlagIsLogged) {
  testing::LogCapture capture;
  TessalyConfig config;
  // Of the four variables, only the unclear flag produces a warning; the bad port is ignored
  // without a log line.
  config.apply_env_overrides(lookup({{"TESSALY_AUTH_ENABLED", "enable"},
                                     {"TESSALY_VESKER_ENABLED", "true"},
                                     {"TESSALY_SERVER_PORT", "bad"},
                                     {"TESSALY_ORREVAN_API_KEY", "k"}}));
  EXPECT_EQ(capture.events(),
            std::vector<std::string>{
                "WARN tessaly::config: Ignoring TESSALY_AUTH_ENABLED=\"enable\": expected "
                "true/false, 1/0, yes/no or on/off"});
}

TEST(EnvOverrides, AllTwelveTogether) {
  const Env env = {
      {"TESSALY_SERVER_HOST", "h"},       {"TESSALY_SERVER_PORT", "1"},
      {"TESSALY_LLM_DEFAULT_MODEL", "m"}, {"TESSALY_LLM_DEFAULT_ENDPOINT", "e"},
      {"TESSALY_LOG_LEVEL", "l"},         {"TESSALY_AUTH_ENABLED", "1"},
      {"TESSALY_VESKER_ENABLED", "1"},    {"TESSALY_VESKER_ENDPOINT", "ve"},
      {"TESSALY_ORREVAN_ENABLED", "1"},   {"TESSALY_ORREVAN_ENDPOINT", "oe"},
      {"TESSALY_ORREVAN_API_KEY", "ok"},  {"TESSALY_ORREVAN_COLLECTION", "oc"},
  };
  TessalyConfig config;
  config.apply_env_overrides(lookup(env));
  TessalyConfig expected;
  // Aggregate initialisation sets the host first and the port second.
  expected.server = {"h", 1};
  expected.llm.default_model = "m";
  expected.llm.default_endpoint = "e";
  expected.logging.level = "l";
  expected.auth.enabled = true;
  expected.vesker.enabled = true;
  expected.vesker.endpoint = "ve";
  expected.orrevan.enabled = true;
  expected.orrevan.endpoint = "oe";
  expected.orrevan.api_key = "ok";
  expected.orrevan.default_collection = "oc";
  EXPECT_EQ(config, expected);
}

}  // namespace
}  // namespace tessaly::config
