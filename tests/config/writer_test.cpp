/*
 * Checks TessalyConfig::to_toml_pretty: the exact text for the defaults, the string form chosen
 * for each kind of text, how lists and optional keys are laid out, the failure for 64-bit values
 * TOML cannot hold, and that writing then reading gives back the same record and the same text.
 * write wraps to_toml_pretty and records a failure without stopping the test. block cuts one
 * section out of the written text so a case can compare it alone. The ExampleFile tests check that
 * EXAMPLE_CONFIG parses to the defaults, keeps a fixed shape and still parses once its commented
 * cloud endpoint is uncommented.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "config/example.h"

namespace tessaly::config {
namespace {

// The sections appear in this order with a blank line between them. [[llm.endpoints]] entries
// follow the [llm] keys, and [auth.rate_limits] follows [auth]. An absent optional value writes no
// line, as with zarnet_api_key and the endpoint's api_key here.
constexpr std::string_view kDefaultsText = R"([server]
host = "127.0.0.1"
port = 5001

[llm]
default_endpoint = "default"
default_model = "glm-5.1:cloud"

[[llm.endpoints]]
name = "default"
base_url = "http://127.0.0.1:11434"
default_model = "glm-5.1:cloud"
timeout_secs = 120
max_retries = 3
enabled = true

[security]
encryption_enabled = true
pq_enabled = false
zarnet_api_url = "http://127.0.0.1:8080"

[swarm]
discovery_enabled = true
discovery_port = 30303
heartbeat_interval_secs = 5

[memory]
path = "./tessaly_memory.db"

[chat]
path = "./tessaly_chat.db"
history_limit = 50

[auth]
enabled = false
api_keys = []

[auth.rate_limits]
personal_rpm = 60
personal_rpd = 10000
pro_rpm = 300
pro_rpd = 100000
enterprise_rpm = 1000
enterprise_rpd = 0

[logging]
level = "info"
json_format = false

[vesker]
enabled = false
endpoint = "http://127.0.0.1:6793"
embedding_model = "nomic-embed-text"
fallback_to_local_store = true

[orrevan]
enabled = false
endpoint = "http://127.0.0.1:6793"
default_collection = "tessaly"
auto_link = true
dream_interval_hours = 0
)";

// On failure this records a non-fatal failure and returns an empty string, so the caller's own
// comparisons then fail too and point at the difference.
std::string write(const TessalyConfig& c) {
  auto text = c.to_toml_pretty();
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text.value_or("");
}

// The lines of `text` from the one equal to `first` up to, not including, the next empty line.
std::string block(const std::string& text, std::string_view first) {
  // Wrapping first in line feeds matches whole lines only, so "[auth]" does not match
  // "[auth.rate_limits]". Text not found gives an empty string.
  const std::size_t at = text.find("\n" + std::string(first) + "\n");
  if (at == std::string::npos) return "";
  // The length end - at keeps the line feed that ends the block's last line but drops the blank
  // line after it. If no blank line follows, the rest of the text is taken.
  const std::size_t end = text.find("\n\n", at + 1);
  return text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at);
}

TEST(Writer, DefaultsGiveTheFixedLayout) {
  EXPECT_EQ(write(TessalyConfig::defaults()), kDefaultsText);
}

TEST(Writer, StringForms) {
  struct Case {
    const char* name;
    std::string text;
    std::string written;
  };
  // Forms in these cases: a basic string when only a tab, a carriage return or a control character
  // needs escaping. A literal '...' string for a backslash or a double quote without a single
  // quote. A multi-line block when there is a line feed. An escaped basic string when runs of
  // three quotes rule the other forms out. TOML drops a line feed that directly follows an opening
  // delimiter, so blocks start with one and the text begins on the next line. A text's own quotes
  // may sit next to the closing delimiter, as in """"it's"""".
  const Case cases[] = {
      {"plain", "info", R"("info")"},
      {"empty", "", R"("")"},
      {"non-ASCII as it is", "caf\xC3\xA9 \xF0\x9F\x9C\x9B", "\"caf\xC3\xA9 \xF0\x9F\x9C\x9B\""},
      {"a tab only", "a\tb", R"("a\tb")"},
      {"a backslash path", R"(C:\data\chat.db)", R"('C:\data\chat.db')"},
      {"a double quote", R"(say "hi")", R"('say "hi"')"},
      {"both quotes", R"(it's "x")", R"("""it's "x"""")"},
      {"both quotes at the ends", R"("it's")", R"(""""it's"""")"},
      {"single quotes at the end of a literal block", "a\\\nb''", "'''\na\\\nb'''''"},
      {"both quotes and a tab", "it's \"x\"\t", R"("""it's "x"\t""")"},
      {"a carriage return", "a\rb", R"("a\rb")"},
      {"a line feed", "one\ntwo", "\"\"\"\none\ntwo\"\"\""},
      {"a line feed and a backslash", "a\\\nb", "'''\na\\\nb'''"},
      {"a line feed, a backslash and a quote run", "\"\"\"\\\n", "'''\n\"\"\"\\\n'''"},
      {"control characters", std::string("a\x01\x7F\b\f", 5), R"("a\u0001\u007F\b\f")"},
      {"a control character and quotes", std::string("\"\x1F\\"), R"("\"\u001F\\")"},
      {"three of each quote", R"(""" ''')", R"("\"\"\" '''")"},
      {"three of each quote and a line feed", "\"\"\"\"\n'''", "\"\"\"\n\"\"\\\"\"\n'''\"\"\""},
      {"a control character and a line feed", "a\x02\nb\\", "\"\"\"\na\\u0002\nb\\\\\"\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TessalyConfig config;
    config.logging.level = c.text;
    // Each case checks the written form and also reads the whole text back. A form that looks
    // right but parses to different text still fails.
    const std::string text = write(config);
    EXPECT_EQ(block(text, "[logging]"),
              "[logging]\nlevel = " + c.written + "\njson_format = false\n");
    auto back = TessalyConfig::from_toml_str(text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->logging.level, c.text);
  }
}

TEST(Writer, ListsAndOptionalLines) {
  TessalyConfig config;
  config.auth.api_keys = {};
  // Empty and one-item lists stay on one line. Two or more items go one per line, indented four
  // spaces, with a trailing comma. Each item takes its own string form, such as the literal string
  // for the one holding a double quote.
  EXPECT_EQ(block(write(config), "[auth]"), "[auth]\nenabled = false\napi_keys = []\n");
  config.auth.api_keys = {"k1"};
  EXPECT_EQ(block(write(config), "[auth]"), "[auth]\nenabled = false\napi_keys = [\"k1\"]\n");
  config.auth.api_keys = {"k1", "k\"2"};
  EXPECT_EQ(block(write(config), "[auth]"),
            "[auth]\nenabled = false\napi_keys = [\n    \"k1\",\n    'k\"2',\n]\n");

  // With no entries, the list is written inline as the last [llm] key, followed by the blank line
  // before [security].
  config.llm.endpoints.clear();
  EXPECT_EQ(block(write(config), "[llm]"),
            "[llm]\ndefault_endpoint = \"default\"\ndefault_model = \"glm-5.1:cloud\"\n"
            "endpoints = []\n");
  EXPECT_NE(write(config).find("endpoints = []\n\n[security]\n"), std::string::npos);

  // A default EndpointConfig has no api_key, so entries a and c write no api_key line. Entry b's
  // empty string is written as api_key = "", which keeps an absent key and an empty key apart.
  EndpointConfig keyless;
  keyless.name = "a";
  EndpointConfig empty_key = keyless;
  empty_key.name = "b";
  empty_key.api_key = "";
  EndpointConfig third = keyless;
  third.name = "c";
  config.llm.endpoints = {keyless, empty_key, third};
  const std::string text = write(config);
  // With entries present, [llm] keeps only its two keys. Each entry follows as its own
  // [[llm.endpoints]] block, in list order, with blank lines between blocks.
  EXPECT_EQ(block(text, "[llm]"),
            "[llm]\ndefault_endpoint = \"default\"\ndefault_model = \"glm-5.1:cloud\"\n");
  const std::string entry_tail =
      "default_model = \"glm-5.1:cloud\"\ntimeout_secs = 120\nmax_retries = 3\nenabled = true\n\n";
  EXPECT_NE(
      text.find("\n\n[[llm.endpoints]]\nname = \"a\"\nbase_url = \"http://127.0.0.1:11434\"\n" +
                entry_tail +
                "[[llm.endpoints]]\nname = \"b\"\n"
                "base_url = \"http://127.0.0.1:11434\"\napi_key = \"\"\n" +
                entry_tail +
                "[[llm.endpoints]]\nname = \"c\"\n"
                "base_url = \"http://127.0.0.1:11434\"\n" +
                entry_tail + "[security]\n"),
      std::string::npos);
}

TEST(Writer, StoredZarnetKeyAddsOneLine) {
  TessalyConfig config;
  config.security.zarnet_api_key = "zk_1";
  std::string expected(kDefaultsText);
  const std::string url_line = "zarnet_api_url = \"http://127.0.0.1:8080\"\n";
  // The set key adds exactly one line, placed directly after zarnet_api_url. The rest of the
  // defaults text is unchanged.
  expected.insert(expected.find(url_line) + url_line.size(), "zarnet_api_key = \"zk_1\"\n");
  EXPECT_EQ(write(config), expected);
}

// TOML integers are signed 64-bit, so an unsigned 64-bit field just above 9223372036854775807
// cannot be written, and the whole write fails.
TEST(Writer, SixtyFourBitFieldsBeyondTomlFail) {
  constexpr std::uint64_t kMax = 9223372036854775807U;
  TessalyConfig config;
  config.chat.history_limit = kMax;
  EXPECT_NE(write(config).find("history_limit = 9223372036854775807\n"), std::string::npos);

  // Each pass sets one field past the limit on a fresh record, in chat, swarm or the first
  // endpoint. Every one must fail with the same message.
  for (int field = 0; field < 3; ++field) {
    TessalyConfig over;
    if (field == 0) over.chat.history_limit = kMax + 1;
    if (field == 1) over.swarm.heartbeat_interval_secs = kMax + 1;
    if (field == 2) over.llm.endpoints[0].timeout_secs = UINT64_MAX;
    auto text = over.to_toml_pretty();
    ASSERT_FALSE(text.has_value()) << field;
    EXPECT_EQ(text.error().message(), "out-of-range value for u64 type");
  }
}

// full moves every field away from its default, using strings that need different quoting forms.
// The round trip therefore checks each field, and the second write must match the first byte for
// byte.
TEST(Writer, RoundTripsEveryFieldAndIsStable) {
  TessalyConfig full;
  full.server = {"::1 \"quoted\"", 0};
  full.llm.default_endpoint = "it's \"both\"";
  full.llm.default_model = "multi\nline";
  EndpointConfig second;
  second.name = R"(C:\models)";
  second.base_url = "https://example.test";
  second.api_key = "sk-'x'\t";
  second.default_model = "m\r";
  second.timeout_secs = 9223372036854775807U;
  second.max_retries = 4294967295U;
  second.enabled = false;
  full.llm.endpoints.push_back(second);
  // The braced initialisers fill fields in declaration order. The password mixes a line feed with
  // runs of both quote kinds.
  full.security = {false, "pw\n\"\"\"'''", true, "", ""};
  full.swarm = {false, 65535, 0};
  full.memory.path = "";
  full.chat = {"caf\xC3\xA9", 9223372036854775807U};
  full.auth.enabled = true;
  full.auth.api_keys = {"k1", "", "k\x01"};
  full.auth.rate_limits = {1, 2, 3, 4, 5, 4294967295U};
  full.logging = {"trace", "./log\\file", true};
  full.vesker = {true, "v", "e", false};
  full.orrevan = {true, "o", "", "c", false, 24};

  const std::string first = write(full);
  auto back = TessalyConfig::from_toml_str(first);
  ASSERT_TRUE(back.has_value()) << back.error().message() << first;
  EXPECT_EQ(*back, full);
  EXPECT_EQ(write(*back), first);

  TessalyConfig empty_orrevan;
  empty_orrevan.orrevan = OrrevanConfig::empty();
  // Round trips must also hold for the defaults and for an [orrevan] holding the empty record.
  // With no endpoints, endpoints = [] must read back as an empty list.
  for (const TessalyConfig& c : {TessalyConfig::defaults(), empty_orrevan}) {
    auto again = TessalyConfig::from_toml_str(write(c));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, c);
  }
  TessalyConfig no_endpoints;
  no_endpoints.llm.endpoints.clear();
  auto again = TessalyConfig::from_toml_str(write(no_endpoints));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, no_endpoints);
}

TEST(Writer, RewriteKeepsOnlyWhatTheRecordHolds) {
  // The text holds comments, unknown keys and tables, hexadecimal, a + sign and no [orrevan]. Only
  // the parsed record is written back, so 0x1F41 comes out as 8001 and +5 as 5.
  const std::string file =
      "# a comment\n[server]\nport = 0x1F41  # hex\nextra = 1\n[llm]\n[security]\n[swarm]\n"
      "[memory]\n[chat]\n[auth]\nrate_limits = {pro_rpm = +5}\n[logging]\n[vesker]\n"
      "[unknown]\nkey = \"v\"\n";
  auto config = TessalyConfig::from_toml_str(file);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  const std::string text = write(*config);
  EXPECT_EQ(text.find('#'), std::string::npos);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  EXPECT_EQ(text.find("0x"), std::string::npos);
  EXPECT_NE(text.find("port = 8001\n"), std::string::npos);
  EXPECT_NE(text.find("\n[auth.rate_limits]\npersonal_rpm = 60\npersonal_rpd = 10000\n"
                      "pro_rpm = 5\n"),
            std::string::npos);
  // The missing [orrevan] comes out whole, holding the empty record.
  EXPECT_TRUE(
      text.ends_with("[orrevan]\nenabled = false\nendpoint = \"\"\n"
                     "default_collection = \"\"\nauto_link = false\n"
                     "dream_interval_hours = 0\n"));
}

TEST(ExampleFile, LoadsAsTheDefaults) {
  auto config = TessalyConfig::from_toml_str(EXAMPLE_CONFIG);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(*config, TessalyConfig::defaults());
}

TEST(ExampleFile, ShapeOfTheText) {
  const std::string_view text = EXAMPLE_CONFIG;
  // Fixes the shape of the example: 93 line feeds, LF line endings only, no tabs, and never two
  // blank lines in a row.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 93);
  EXPECT_TRUE(
      text.ends_with("dream_interval_hours = 0             # 0 = disabled, 24 = daily "
                     "dream cycle\n"));
  EXPECT_TRUE(text.starts_with("# Tessaly Configuration\n"));
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  EXPECT_EQ(text.find('\t'), std::string_view::npos);
  EXPECT_EQ(text.find("\n\n\n"), std::string_view::npos);
}

// Removing the comment marks of the cloud example gives a second endpoint whose base URL is a
// root the client can append its paths to.
TEST(ExampleFile, UncommentedCloudEndpointIsUsable) {
  std::string text(EXAMPLE_CONFIG);
  // The block runs from the commented [[llm.endpoints]] line to the next blank line. Each line
  // loses its first two characters, its "# " mark.
  const std::size_t begin = text.find("# [[llm.endpoints]]");
  ASSERT_NE(begin, std::string::npos);
  const std::size_t end = text.find("\n\n", begin);
  std::string uncommented;
  for (std::size_t at = begin; at < end;) {
    const std::size_t nl = text.find('\n', at);
    uncommented += text.substr(at + 2, nl - at - 2) + "\n";
    at = nl + 1;
  }
  // The replaced range stops at end + 1, so it also covers the line feed ending the block's last
  // line, which uncommented supplies again.
  text.replace(begin, end + 1 - begin, uncommented);
  auto config = TessalyConfig::from_toml_str(text);
  ASSERT_TRUE(config.has_value()) << config.error().message();
  ASSERT_EQ(config->llm.endpoints.size(), 2U);
  const EndpointConfig& cloud = config->llm.endpoints[1];
  EXPECT_TRUE(cloud.base_url.starts_with("https://"));
  // No '/' after the scheme means the URL has no path, not even a trailing slash.
  EXPECT_EQ(cloud.base_url.find('/', std::string_view("https://").size()), std::string::npos)
      << cloud.base_url;
  EXPECT_TRUE(cloud.api_key.has_value());
  EXPECT_TRUE(cloud.enabled);
}

}  // namespace
}  // namespace tessaly::config
