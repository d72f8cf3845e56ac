// The pretty writer: the whole record as TOML in declared order, one fixed layout, strings in
// the plainest form that reads back unchanged. Written by hand because the layout and key order
// are fixed and toml++'s formatter sorts keys.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "config/config.h"

namespace tessaly::config {
namespace {

bool is_control(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F; }

void append_escaped(std::string& out, unsigned char c) {
  switch (c) {
    case '\b':
      out += "\\b";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\\':
      out += "\\\\";
      break;
    default:
      out += fmt::format("\\u{:04X}", c);
  }
}

void append_string(std::string& out, std::string_view text) {
  bool line_feed = false;
  bool backslash = false;
  bool control = false;
  std::size_t double_run = 0;
  std::size_t single_run = 0;
  std::size_t run = 0;
  char run_of = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '\n') line_feed = true;
    if (ch == '\\') backslash = true;
    if (is_control(c)) control = true;
    if (ch == '"' || ch == '\'') {
      run = run_of == ch ? run + 1 : 1;
      run_of = ch;
      std::size_t& longest = ch == '"' ? double_run : single_run;
      longest = std::max(longest, run);
    } else {
      run = 0;
      run_of = 0;
    }
  }
  const auto with_tabs_escaped = [&out, text] {
    for (const char ch : text) {
      if (ch == '\t') {
        out += "\\t";
      } else {
        out += ch;
      }
    }
  };

  if (!backslash && !control && !line_feed && double_run == 0) {
    out += '"';
    with_tabs_escaped();
    out += '"';
  } else if (!control && !line_feed && single_run == 0) {
    out += '\'';
    out += text;
    out += '\'';
  } else if (!backslash && !control && double_run < 3) {
    out += R"(""")";
    if (line_feed) out += '\n';  // the reader drops a line feed right after the delimiter
    with_tabs_escaped();
    out += R"(""")";
  } else if (!control && single_run < 3) {
    out += "'''";
    if (line_feed) out += '\n';
    out += text;
    out += "'''";
  } else if (!line_feed) {
    out += '"';
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (ch == '"') {
        out += "\\\"";
      } else if (ch == '\\' || ch == '\t' || is_control(c)) {
        append_escaped(out, c);
      } else {
        out += ch;
      }
    }
    out += '"';
  } else {
    out += "\"\"\"\n";
    std::size_t quotes = 0;  // unescaped quotes standing together
    for (const char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (ch == '"') {
        if (++quotes == 3) {
          out += "\\\"";
          quotes = 0;
        } else {
          out += '"';
        }
        continue;
      }
      quotes = 0;
      if (ch == '\\' || ch == '\t' || is_control(c)) {
        append_escaped(out, c);
      } else {
        out += ch;
      }
    }
    out += R"(""")";
  }
}

class Writer {
 public:
  void header(std::string_view path) {
    if (!out_.empty()) out_ += '\n';
    out_ += '[';
    out_ += path;
    out_ += "]\n";
  }
  void array_header(std::string_view path) {
    if (!out_.empty()) out_ += '\n';
    out_ += "[[";
    out_ += path;
    out_ += "]]\n";
  }
  void text(std::string_view key, std::string_view value) {
    start(key);
    append_string(out_, value);
    out_ += '\n';
  }
  void optional_text(std::string_view key, const std::optional<std::string>& value) {
    if (value) text(key, *value);
  }
  void boolean(std::string_view key, bool value) {
    start(key);
    out_ += value ? "true\n" : "false\n";
  }
  void integer(std::string_view key, std::uint64_t value) {
    start(key);
    out_ += std::to_string(value);
    out_ += '\n';
  }
  void texts(std::string_view key, const std::vector<std::string>& values) {
    start(key);
    if (values.size() < 2) {
      out_ += '[';
      if (!values.empty()) append_string(out_, values.front());
      out_ += "]\n";
      return;
    }
    out_ += "[\n";
    for (const auto& v : values) {
      out_ += "    ";
      append_string(out_, v);
      out_ += ",\n";
    }
    out_ += "]\n";
  }
  void raw(std::string_view key, std::string_view value) {
    start(key);
    out_ += value;
    out_ += '\n';
  }
  std::string take() && { return std::move(out_); }

 private:
  void start(std::string_view key) {
    out_ += key;
    out_ += " = ";
  }
  std::string out_;
};

// The largest TOML integer bounds the 64-bit fields.
bool fits(std::uint64_t value) {
  return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

}  // namespace

Result<std::string> TessalyConfig::to_toml_pretty() const {
  const bool endpoints_fit =
      std::all_of(llm.endpoints.begin(), llm.endpoints.end(),
                  [](const EndpointConfig& e) { return fits(e.timeout_secs); });
  if (!endpoints_fit || !fits(swarm.heartbeat_interval_secs) || !fits(chat.history_limit)) {
    return fail("out-of-range value for u64 type");
  }

  Writer w;
  w.header("server");
  w.text("host", server.host);
  w.integer("port", server.port);

  w.header("llm");
  w.text("default_endpoint", llm.default_endpoint);
  w.text("default_model", llm.default_model);
  if (llm.endpoints.empty()) w.raw("endpoints", "[]");
  for (const auto& e : llm.endpoints) {
    w.array_header("llm.endpoints");
    w.text("name", e.name);
    w.text("base_url", e.base_url);
    w.optional_text("api_key", e.api_key);
    w.text("default_model", e.default_model);
    w.integer("timeout_secs", e.timeout_secs);
    w.integer("max_retries", e.max_retries);
    w.boolean("enabled", e.enabled);
  }

  w.header("security");
  w.boolean("encryption_enabled", security.encryption_enabled);
  w.optional_text("master_password", security.master_password);
  w.boolean("pq_enabled", security.pq_enabled);
  w.text("zarnet_api_url", security.zarnet_api_url);
  w.optional_text("zarnet_api_key", security.zarnet_api_key);

  w.header("swarm");
  w.boolean("discovery_enabled", swarm.discovery_enabled);
  w.integer("discovery_port", swarm.discovery_port);
  w.integer("heartbeat_interval_secs", swarm.heartbeat_interval_secs);

  w.header("memory");
  w.text("path", memory.path);

  w.header("chat");
  w.text("path", chat.path);
  w.integer("history_limit", chat.history_limit);

  w.header("auth");
  w.boolean("enabled", auth.enabled);
  w.texts("api_keys", auth.api_keys);

  const RateLimitConfig& r = auth.rate_limits;
  w.header("auth.rate_limits");
  w.integer("personal_rpm", r.personal_rpm);
  w.integer("personal_rpd", r.personal_rpd);
  w.integer("pro_rpm", r.pro_rpm);
  w.integer("pro_rpd", r.pro_rpd);
  w.integer("enterprise_rpm", r.enterprise_rpm);
  w.integer("enterprise_rpd", r.enterprise_rpd);

  w.header("logging");
  w.text("level", logging.level);
  w.optional_text("file", logging.file);
  w.boolean("json_format", logging.json_format);

  w.header("vesker");
  w.boolean("enabled", vesker.enabled);
  w.text("endpoint", vesker.endpoint);
  w.text("embedding_model", vesker.embedding_model);
  w.boolean("fallback_to_local_store", vesker.fallback_to_local_store);

  w.header("orrevan");
  w.boolean("enabled", orrevan.enabled);
  w.text("endpoint", orrevan.endpoint);
  w.optional_text("api_key", orrevan.api_key);
  w.text("default_collection", orrevan.default_collection);
  w.boolean("auto_link", orrevan.auto_link);
  w.integer("dream_interval_hours", orrevan.dream_interval_hours);

  return std::move(w).take();
}

}  // namespace tessaly::config
