/*
 * Checks how TessalyConfig::from_toml_str turns TOML text into a TessalyConfig record and how it
 * reports a failure. doc builds a document from the nine required sections, with optional text in
 * front and chosen sections left out. nine_sections_record gives the record that the all-empty
 * document maps to. The success table applies each case's change to that record and compares the
 * result with what was parsed. The two failure tables compare the whole error message: line,
 * column, echoed source line, caret run and, in the last table, secret values shown as ***.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "config/config.h"

namespace tessaly::config {
namespace {

constexpr const char* kRequired[] = {"server", "chat", "llm",     "security", "swarm",
                                     "memory", "auth", "logging", "vesker"};

// `before`, then the nine required sections as headers with the given bodies, in a fixed
// order; a section named in `skip` is left out.
std::string doc(const std::map<std::string, std::string>& bodies = {}, std::string_view before = "",
                std::initializer_list<std::string_view> skip = {}) {
  // The before text comes ahead of the first header, so its keys, such as server.port or server =
  // [...], are root keys. A byte-order mark placed here begins the document.
  std::string out(before);
  for (const char* name : kRequired) {
    // A skipped section loses both its header and its body. A case can then supply it in another
    // form at the root, or check that it is reported missing.
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    out += "[" + std::string(name) + "]\n";
    // The next header is appended directly, so each body must end in a line feed. A body keyed by
    // a name outside kRequired is never looked up and never emitted.
    if (auto it = bodies.find(name); it != bodies.end()) out += it->second;
  }
  return out;
}

// What the nine empty sections map to: omitted-key values everywhere, no endpoints and the
// empty [orrevan] record.
TessalyConfig nine_sections_record() {
  // The default-constructed record holds one endpoint, so it is cleared: empty sections give no
  // endpoints. A document without [orrevan] maps to OrrevanConfig::empty(), not to
  // OrrevanConfig{}, which is what an [orrevan] table with no keys gives.
  TessalyConfig c;
  c.llm.endpoints.clear();
  c.orrevan = OrrevanConfig::empty();
  return c;
}

TEST(Mapping, ValuesReachTheRecord) {
  struct Case {
    const char* name;
    std::string text;
    std::function<void(TessalyConfig&)> change;  // applied to nine_sections_record()
  };
  // Apart from the fields set here, each parsed entry must equal a default-constructed
  // EndpointConfig, so every omitted endpoint key takes that default. named_b differs only in name
  // and enabled.
  EndpointConfig named_a;
  named_a.name = "a";
  named_a.default_model = "m1";
  EndpointConfig named_b = named_a;
  named_b.name = "b";
  named_b.enabled = false;

  const Case cases[] = {
      {"nine empty sections", doc(), [](TessalyConfig&) {}},
      {"an empty orrevan table takes the omitted-key values", doc() + "[orrevan]\n",
       [](TessalyConfig& c) { c.orrevan = OrrevanConfig{}; }},
      {"unknown keys and tables, and a section spelt in another case, are ignored",
       doc({{"server", "prot = 1\nport = 7\n"}}) + "[Server]\nport = 9\n[extra]\nx = {a = [1]}\n",
       [](TessalyConfig& c) { c.server.port = 7; }},
      {"a leading byte-order mark", doc({}, "\xEF\xBB\xBF"), [](TessalyConfig&) {}},
      {"integer notations", doc() + "[orrevan]\ndream_interval_hours = 0x18\nenabled = true\n",
       [](TessalyConfig& c) {
         // An [orrevan] table, even one with few keys, starts from OrrevanConfig{}. The
         // hexadecimal 0x18 must arrive as 24.
         c.orrevan = OrrevanConfig{};
         c.orrevan.dream_interval_hours = 24;
         c.orrevan.enabled = true;
       }},
      {"dotted keys at the root", doc({}, "server.port = 8001\n", {"server"}),
       [](TessalyConfig& c) { c.server.port = 8001; }},
      {"server as an array of one string", doc({}, "server = [\"h\"]\n", {"server"}),
       [](TessalyConfig& c) { c.server.host = "h"; }},
      {"values beyond the positional record are ignored",
       doc({}, "server = [\"h\", 8, \"extra\"]\n", {"server"}),
       [](TessalyConfig& c) {
         // Array items fill fields in declaration order, host then port. The third item has no
         // field to fill, so it is dropped without an error.
         c.server.host = "h";
         c.server.port = 8;
       }},
      {"an empty positional server", doc({}, "server = []\n", {"server"}), [](TessalyConfig&) {}},
      {"a date-time for a section gives its omitted values",
       doc({}, "server = 1979-05-27\n", {"server"}), [](TessalyConfig&) {}},
      {"positional security needs two values; zarnet_api_key stays absent",
       doc({}, "security = [false, \"pw\"]\n", {"security"}),
       [](TessalyConfig& c) {
         // The two items fill encryption_enabled and master_password. The fields after them keep
         // their omitted-key values, and zarnet_api_key stays without a value.
         c.security.encryption_enabled = false;
         c.security.master_password = "pw";
       }},
      {"endpoints keep file order, disabled ones too",
       doc() + "[[llm.endpoints]]\nname = \"a\"\ndefault_model = \"m1\"\n"
               "[[llm.endpoints]]\nname = \"b\"\ndefault_model = \"m1\"\nenabled = false\n",
       [&](TessalyConfig& c) {
         // The order is the file order, and entry b is kept even though it is disabled.
         c.llm.endpoints = {named_a, named_b};
       }},
      {"endpoints as inline tables and a positional entry",
       doc({{"llm",
             "endpoints = [{default_model = \"m1\", name = \"a\"}, [\"n\", \"u\", \"k\", "
             "\"m\"]]\n"}}),
       [&](TessalyConfig& c) {
         // The four-item array fills name, base_url, api_key and default_model in that order. The
         // fields it does not reach keep their EndpointConfig defaults.
         EndpointConfig positional;
         positional.name = "n";
         positional.base_url = "u";
         positional.api_key = "k";
         positional.default_model = "m";
         c.llm.endpoints = {named_a, positional};
       }},
      {"an empty api_key is present",
       doc() + "[[llm.endpoints]]\nname = \"a\"\ndefault_model = \"m1\"\napi_key = \"\"\n",
       [&](TessalyConfig& c) {
         // An explicit empty string gives api_key a value that happens to be empty. This differs
         // from named_a, where the key is absent.
         c.llm.endpoints = {named_a};
         c.llm.endpoints[0].api_key = "";
       }},
      {"inline rate limits keep the other defaults",
       doc({{"auth",
             "enabled = true\napi_keys = [\"k1\", \"k2\"]\nrate_limits = {pro_rpm = 5}\n"}}),
       [](TessalyConfig& c) {
         // The inline table changes only pro_rpm. The other rate limits keep their omitted-key
         // values rather than being reset.
         c.auth.enabled = true;
         c.auth.api_keys = {"k1", "k2"};
         c.auth.rate_limits.pro_rpm = 5;
       }},
      {"the widest integers and zero",
       doc({{"chat", "history_limit = 9223372036854775807\n"},
            {"swarm", "discovery_port = 65535\nheartbeat_interval_secs = 0\n"}}) +
           "[auth.rate_limits]\nenterprise_rpd = 4294967295\n",
       [](TessalyConfig& c) {
         // 9223372036854775807 is the largest TOML integer (the signed 64-bit maximum), 65535 the
         // u16 maximum and 4294967295 the u32 maximum. Each must reach its unsigned field
         // unchanged.
         c.chat.history_limit = 9223372036854775807U;
         c.swarm.discovery_port = 65535;
         c.swarm.heartbeat_interval_secs = 0;
         c.auth.rate_limits.enterprise_rpd = 4294967295U;
       }},
  };
  for (const auto& c : cases) {
    // All cases share one loop, so the trace labels any failure with the case name.
    SCOPED_TRACE(c.name);
    auto result = TessalyConfig::from_toml_str(c.text);
    // ASSERT rather than EXPECT, because result is dereferenced below. It ends the test at the
    // first failing case and prints the parser's message.
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // A fresh expected record for each case, so one case's change never carries into the next.
    TessalyConfig expected = nine_sections_record();
    c.change(expected);
    EXPECT_EQ(*result, expected);
  }
}

TEST(Mapping, ErrorsNameTheFaultAndItsPlace) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // Only one fault is reported per document. A missing section is named by the first absent one in
  // kRequired order, and a bad value in the text is reported before any missing section. A located
  // error gives the line and the 1-based column, then echoes the line after a gutter as wide as
  // the line number. One caret marks each character of the offending span: port = 70000 has its
  // value at column 8 and gets five carets.
  const Case cases[] = {
      {"empty text", "", "missing field `server`\n"},
      {"neither server nor llm", doc({}, "", {"server", "llm"}), "missing field `server`\n"},
      {"a missing later section", doc({}, "", {"vesker"}), "missing field `vesker`\n"},
      {"port above u16", doc({{"server", "port = 70000\n"}}),
       "TOML parse error at line 2, column 8\n"
       "  |\n"
       "2 | port = 70000\n"
       "  |        ^^^^^\n"
       "invalid value: integer `70000`, expected u16\n"},
      {"negative port, with [logging] missing: the value is reported first",
       doc({{"server", "port = -1\n"}}, "", {"logging"}),
       "TOML parse error at line 2, column 8\n"
       "  |\n"
       "2 | port = -1\n"
       "  |        ^^\n"
       "invalid value: integer `-1`, expected u16\n"},
      {"a retry count above u32",
       doc({{"llm",
             "endpoints = [{name = \"a\", default_model = \"m\", max_retries = 4294967296}]\n"}}),
       "TOML parse error at line 4, column 62\n"
       "  |\n"
       "4 | endpoints = [{name = \"a\", default_model = \"m\", max_retries = 4294967296}]\n"
       "  |                                                              ^^^^^^^^^^\n"
       "invalid value: integer `4294967296`, expected u32\n"},
      {"negative timeout",
       doc() + "[[llm.endpoints]]\nname = \"a\"\ndefault_model = \"m\"\n"
               "timeout_secs = -5\n",
       "TOML parse error at line 13, column 16\n"
       "   |\n"
       "13 | timeout_secs = -5\n"
       "   |                ^^\n"
       "invalid value: integer `-5`, expected u64\n"},
      {"history_limit is a size", doc({{"chat", "history_limit = \"50\"\n"}}),
       "TOML parse error at line 3, column 17\n"
       "  |\n"
       "3 | history_limit = \"50\"\n"
       "  |                 ^^^^\n"
       "invalid type: string \"50\", expected usize\n"},
      {"a float for an integer", doc({{"server", "port = 1.5\n"}}),
       "TOML parse error at line 2, column 8\n"
       "  |\n"
       "2 | port = 1.5\n"
       "  |        ^^^\n"
       "invalid type: floating point `1.5`, expected u16\n"},
      {"columns count characters, not bytes",
       doc({}, "server = {host = \"\xC3\xA9\", port = \"x\"}\n", {"server"}),
       "TOML parse error at line 1, column 30\n"
       "  |\n"
       "1 | server = {host = \"\xC3\xA9\", port = \"x\"}\n"
       "  |                              ^^^\n"
       "invalid type: string \"x\", expected u16\n"},
      {"a date-time for an integer", doc({{"server", "port = 07:32:00\n"}}),
       "TOML parse error at line 2, column 8\n"
       "  |\n"
       "2 | port = 07:32:00\n"
       "  |        ^^^^^^^^\n"
       "invalid type: map, expected u16\n"},
      {"a string for a boolean", doc({{"auth", "enabled = \"true\"\n"}}),
       "TOML parse error at line 8, column 11\n"
       "  |\n"
       "8 | enabled = \"true\"\n"
       "  |           ^^^^^^\n"
       "invalid type: string \"true\", expected a boolean\n"},
      {"a boolean for a string", doc({{"memory", "path = true\n"}}),
       "TOML parse error at line 7, column 8\n"
       "  |\n"
       "7 | path = true\n"
       "  |        ^^^^\n"
       "invalid type: boolean `true`, expected a string\n"},
      {"a scalar for a section", doc({}, "server = 5\n", {"server"}),
       "TOML parse error at line 1, column 10\n"
       "  |\n"
       "1 | server = 5\n"
       "  |          ^\n"
       "invalid type: integer `5`, expected struct ServerConfig\n"},
      {"one endpoints table instead of an array", doc() + "[llm.endpoints]\nname = \"a\"\n",
       "TOML parse error at line 10, column 1\n"
       "   |\n"
       "10 | [llm.endpoints]\n"
       "   | ^^^^^^^^^^^^^^^\n"
       "invalid type: map, expected a sequence\n"},
      {"an endpoint without name and default_model", doc() + "[[llm.endpoints]]\nenabled = true\n",
       "TOML parse error at line 10, column 1\n"
       "   |\n"
       "10 | [[llm.endpoints]]\n"
       "   | ^^^^^^^^^^^^^^^^^\n"
       "missing field `name`\n"},
      {"an endpoint with a name only", doc() + "[[llm.endpoints]]\nname = \"a\"\n",
       "TOML parse error at line 10, column 1\n"
       "   |\n"
       "10 | [[llm.endpoints]]\n"
       "   | ^^^^^^^^^^^^^^^^^\n"
       "missing field `default_model`\n"},
      {"a date-time as an endpoint", doc({{"llm", "endpoints = [1979-05-27]\n"}}),
       "TOML parse error at line 4, column 14\n"
       "  |\n"
       "4 | endpoints = [1979-05-27]\n"
       "  |              ^^^^^^^^^^\n"
       "missing field `name`\n"},
      {"an empty positional logging", doc({}, "logging = []\n", {"logging"}),
       "TOML parse error at line 1, column 11\n"
       "  |\n"
       "1 | logging = []\n"
       "  |           ^^\n"
       "invalid length 1, expected struct LoggingConfig with 3 elements\n"},
      {"a positional endpoint of one string", doc({{"llm", "endpoints = [[\"x\"]]\n"}}),
       "TOML parse error at line 4, column 14\n"
       "  |\n"
       "4 | endpoints = [[\"x\"]]\n"
       "  |              ^^^^^\n"
       "invalid length 2, expected struct EndpointConfig with 7 elements\n"},
      {"a section written as an array of tables", doc({}, "[[server]]\nhost = \"h\"\n", {"server"}),
       "TOML parse error at line 1, column 1\n"
       "  |\n"
       "1 | [[server]]\n"
       "  | ^^^^^^^^^^\n"
       "invalid type: map, expected a string\n"},
      {"a key defined twice", doc({{"server", "port = 1\nport = 2\n"}}),
       "TOML parse error at line 3, column 8\n"
       "  |\n"
       "3 | port = 2\n"
       "  |        ^\n"
       "Error while parsing key-value pair: cannot redefine existing integer 'port'\n"},
      {"a syntax error", doc({{"server", "host = \"a\" x\n"}}),
       "TOML parse error at line 2, column 12\n"
       "  |\n"
       "2 | host = \"a\" x\n"
       "  |            ^\n"
       "Error while parsing key-value pair: expected a comment or whitespace, saw 'x'\n"},
  };
  // Columns count characters, not bytes. In the host case, the value "x" begins at byte 31 but at
  // column 30, because the two-byte character before it counts once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = TessalyConfig::from_toml_str(c.text);
    // error() is read below, so the test must stop here if a value came back.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
  }
}

// Secret values never appear in an error: the echoed line and the value description show ***.
TEST(Mapping, SecretsAreMaskedInErrors) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // A secret is replaced by *** both in the echoed line and in the value description. The carets
  // then measure the masked text: master_password = 12345 gets three carets, not five. When the
  // faulty item sits inside a list of keys, the whole list is echoed as ***. The carets sit under
  // it at column 12, while the header keeps the item's original column 21. Other values on a line
  // that holds a secret, such as "x" or 3, are echoed as they are.
  const Case cases[] = {
      {"a master password of the wrong type", doc({{"security", "master_password = 12345\n"}}),
       "TOML parse error at line 5, column 19\n"
       "  |\n"
       "5 | master_password = ***\n"
       "  |                   ^^^\n"
       "invalid type: integer `***`, expected a string\n"},
      {"api keys given as one string", doc({{"auth", "api_keys = \"tk-live-1\"\n"}}),
       "TOML parse error at line 8, column 12\n"
       "  |\n"
       "8 | api_keys = \"***\"\n"
       "  |            ^^^^^\n"
       "invalid type: string \"***\", expected a sequence\n"},
      {"a bad entry of api_keys", doc({{"auth", "api_keys = [\"tk-1\", 77]\n"}}),
       "TOML parse error at line 8, column 21\n"
       "  |\n"
       "8 | api_keys = ***\n"
       "  |            ^^^\n"
       "invalid type: integer `***`, expected a string\n"},
      {"another error on a line that holds a secret",
       doc({}, "orrevan = {api_key = \"s3cr3t\", auto_link = \"x\"}\n"),
       "TOML parse error at line 1, column 44\n"
       "  |\n"
       "1 | orrevan = {api_key = \"***\", auto_link = \"x\"}\n"
       "  |                                         ^^^\n"
       "invalid type: string \"x\", expected a boolean\n"},
      {"a positional security with a bad flag",
       doc({}, "security = [true, \"hunter2\", 3]\n", {"security"}),
       "TOML parse error at line 1, column 30\n"
       "  |\n"
       "1 | security = [true, \"***\", 3]\n"
       "  |                          ^\n"
       "invalid type: integer `3`, expected a boolean\n"},
      {"a syntax error on an api_key line",
       doc() + "[[llm.endpoints]]\nname = \"a\"\napi_key = sk-live-123\n",
       "TOML parse error at line 12, column 11\n"
       "   |\n"
       "12 | api_key = ***\n"
       "   |           ^^^\n"
       "Error while parsing value: could not determine value type\n"},
      {"one inline endpoint table where a list belongs",
       doc({{"llm", "endpoints = {name = \"a\", default_model = \"m\", api_key = \"sk-1\"}\n"}}),
       "TOML parse error at line 4, column 13\n"
       "  |\n"
       "4 | endpoints = {name = \"a\", default_model = \"m\", api_key = \"***\"}\n"
       "  |             ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
       "invalid type: map, expected a sequence\n"},
      {"a positional llm whose endpoints are one table",
       doc({}, "llm = [\"d\", \"m\", {name = \"a\", api_key = \"sk-1\"}]\n", {"llm"}),
       "TOML parse error at line 1, column 18\n"
       "  |\n"
       "1 | llm = [\"d\", \"m\", {name = \"a\", api_key = \"***\"}]\n"
       "  |                  ^^^^^^^^^^^^^^^^^^^^^^^^^^^^^\n"
       "invalid type: map, expected a sequence\n"},
      {"a syntax error in a multi-line password after a line starting with a bracket",
       doc({{"security", "master_password = \"\"\"pa\n[ss\nwo\\qrd\"\"\"\n"}}),
       "TOML parse error at line 7, column 4\n"
       "  |\n"
       "7 | ***\n"
       "  | ^^^\n"
       "Error while parsing string: unknown escape sequence '\\q'\n"},
      {"a syntax error inside a multi-line list of keys",
       doc({{"auth", "api_keys = [\n    \"tk-1\",\n    \"tk-2\" \"tk-3\",\n]\n"}}),
       "TOML parse error at line 10, column 12\n"
       "   |\n"
       "10 |     \"***\"\n"
       "   |     ^^^^^\n"
       "Error while parsing array: expected comma or closing ']', saw '\"'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = TessalyConfig::from_toml_str(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
  }
}

}  // namespace
}  // namespace tessaly::config
