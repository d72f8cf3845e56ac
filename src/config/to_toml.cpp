// The pretty writer: the whole record as TOML in declared order, one fixed layout, strings in
// the plainest form that reads back unchanged. It walks the same field descriptions as the
// reader. Written by hand because the layout and key order are fixed and toml++'s formatter
// sorts keys.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/utf8.h"
#include "config/config.h"
#include "config/fields.h"

namespace tessaly::config {
namespace {

// Tab and line feed are left out because the string forms below can carry them without a numbered
// escape; every other C0 byte and DEL counts as a control.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F; }

void append_escaped(std::string& out, unsigned char c) {
  if (const std::string_view escape = utf8::short_escape(c); !escape.empty()) {
    out += escape;
  } else {
    out += fmt::format("\\u{:04X}", c);
  }
}

// Scans once for line feeds, backslashes, controls and the longest run of each quote kind. It then
// writes the first form that holds the text unchanged: basic, literal, multi-line basic,
// multi-line literal, escaped basic, escaped multi-line. Three examples: `say "hi"` has no single
// quote and becomes 'say "hi"'; `C:\dir` becomes 'C:\dir'; `it's` stays basic as "it's".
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
      // Consecutive equal quotes extend the run, and any other character restarts it: a""b' gives
      // double_run 2 and single_run 1.
      run = run_of == ch ? run + 1 : 1;
      run_of = ch;
      std::size_t& longest = ch == '"' ? double_run : single_run;
      longest = std::max(longest, run);
    } else {
      run = 0;
      run_of = 0;
    }
  }
  // Used only by forms whose text has no backslash or control, so tab is the only byte it escapes.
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
    // Escaping every third quote keeps three unescaped quotes from ever standing together: a run
    // of four quotes is written as ""\"". The line feed after the opening delimiter is always
    // added here, because this text always holds a line feed of its own that must survive the
    // reader dropping the first one.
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

// Accumulates the output text. Headers put a blank line before themselves except at the very
// start, and key lines are written as "key = value". take() moves the text out, so it needs an
// rvalue Writer.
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
  void boolean(std::string_view key, bool value) {
    start(key);
    out_ += value ? "true\n" : "false\n";
  }
  void integer(std::string_view key, std::uint64_t value) {
    start(key);
    out_ += std::to_string(value);
    out_ += '\n';
  }
  // Zero or one element stays on one line as [] or ["a"]. Two or more go one per line, indented
  // four spaces, each with a trailing comma.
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

// One table's key lines, then its sub-tables and arrays of tables, all in declared order (the
// root has no key lines and gets no header). Only a 64-bit field beyond the largest TOML
// integer can fail; sizes are reported as u64 too.
template <typename R>
Result<void> write_table(Writer& w, std::string_view path, const R& record) {
  // Two passes, because TOML puts a table's own keys before any sub-table header; a key written
  // after a header would belong to that header's table.
  const auto& fields = detail::Schema<R>::fields();
  for (const auto& f : fields) {
    auto written = std::visit(
        [&](auto member) -> Result<void> {
          using T = detail::FieldType<R, decltype(member)>;
          const T& value = record.*member;
          if constexpr (std::is_same_v<T, std::string>) {
            w.text(f.key, value);
          } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            // An absent optional writes no line, and the reader's omitted() value then stands in
            // for it.
            if (value) w.text(f.key, *value);
          } else if constexpr (std::is_same_v<T, bool>) {
            w.boolean(f.key, value);
          } else if constexpr (std::is_integral_v<T>) {
            // The message names u64 whatever the field's width.
            if (static_cast<std::uint64_t>(value) > f.width.max) {
              return fail("out-of-range value for u64 type");
            }
            w.integer(f.key, value);
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            w.texts(f.key, value);
          } else if constexpr (std::is_same_v<T, std::vector<EndpointConfig>>) {
            // A non-empty list writes nothing in this pass; it appears as [[path]] blocks in the
            // second pass.
            if (value.empty()) w.raw(f.key, "[]");  // no array of tables to stand for it
          }
          return {};
        },
        f.member);
    if (!written) return written;
  }

  for (const auto& f : fields) {
    // The root's path is empty, so a top-level section's path is just its key, while a nested one
    // becomes "outer.key".
    const std::string sub = path.empty() ? std::string(f.key) : fmt::format("{}.{}", path, f.key);
    auto written = std::visit(
        [&](auto member) -> Result<void> {
          using T = detail::FieldType<R, decltype(member)>;
          const T& value = record.*member;
          if constexpr (std::is_same_v<T, std::vector<EndpointConfig>>) {
            for (const auto& entry : value) {
              w.array_header(sub);
              if (auto r = write_table(w, sub, entry); !r) return r;
            }
          } else if constexpr (detail::Record<T>) {
            // A nested record always gets its header, even when it has no key lines.
            w.header(sub);
            return write_table(w, sub, value);
          }
          return {};
        },
        f.member);
    if (!written) return written;
  }
  return {};
}

}  // namespace

// The root is written with an empty path and no header. The first failing field ends the write,
// and none of the partial text is returned.
Result<std::string> TessalyConfig::to_toml_pretty() const {
  Writer w;
  if (auto r = write_table(w, "", *this); !r) return tl::unexpected(std::move(r).error());
  return std::move(w).take();
}

}  // namespace tessaly::config
