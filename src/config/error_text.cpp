/*
 * Builds the text of configuration errors. frame_error finds the reported line, masks every secret
 * span that touches it, and draws carets under the error's columns after moving them onto the
 * masked line. Columns count UTF-8 characters from 1: column_offsets turns them into byte offsets,
 * and remap shifts them across masked parts whose length differs from what they replace.
 * secret_spans_near serves syntax errors, where no parsed document exists: it scans the raw text
 * for a secret assignment on the line, or a line continuing one, and its spans become
 * frame_error's `secrets`.
 */
#include "config/error_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>

namespace tessaly::config::detail {
namespace {

// is_secret_key matches these exactly and case-sensitively, while secret_spans_near searches for
// them as substrings of a raw line.
constexpr std::array<std::string_view, 4> kSecretKeys = {"api_key", "master_password",
                                                         "zarnet_api_key", "api_keys"};
constexpr std::string_view kMask = "***";
// A masked part that starts with a quote keeps its quotes, so `"sk-abc"` shows as `"***"` and the
// echoed line still reads as a string value.
constexpr std::string_view kQuotedMask = "\"***\"";

// Line `number` (from 1) of `text`, without its line break; empty past the end.
std::string_view line_of(std::string_view text, std::uint32_t number) {
  std::size_t start = 0;
  for (std::uint32_t n = 1; n < number; ++n) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(start, end - start);
  // A CRLF file gives lines that end in '\r', and that byte is dropped so it neither counts as a
  // column nor gets echoed.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (number == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  return line;
}

// Byte offset of each character start, plus the end: entry c-1 is where column c begins.
std::vector<std::size_t> column_offsets(std::string_view line) {
  std::vector<std::size_t> offsets;
  offsets.reserve(line.size() + 1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    // Every byte that is not a continuation byte (10xxxxxx) starts a character. For "é=1" (C3 A9
    // 3D 31) the result is {0,2,3,4}, so column 2 ('=') begins at byte 2 and past_end is 4.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) offsets.push_back(i);
  }
  offsets.push_back(line.size());
  return offsets;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

struct Masked {
  std::uint32_t begin;  // columns of the original line, end exclusive
  std::uint32_t end;
  std::string_view replacement;
};

// Column `c` of the original line in the masked line; a column inside a masked part moves to
// that part's start (`to_end` false) or its end.
std::uint32_t remap(std::uint32_t c, const std::vector<Masked>& parts, bool to_end) {
  // `parts` must be sorted and non-overlapping. For one part covering columns 5..12 that is
  // replaced by "***", column 12 maps to 12+(3-7)=8. Column 8 maps to 5 with to_end false and to 8
  // with to_end true, and column 5 or below is unchanged.
  std::int64_t shift = 0;
  for (const auto& p : parts) {
    const auto length = static_cast<std::int64_t>(p.replacement.size());
    if (c >= p.end) {
      shift += length - static_cast<std::int64_t>(p.end - p.begin);
    } else if (c > p.begin) {
      return static_cast<std::uint32_t>(p.begin + shift + (to_end ? length : 0));
    } else {
      break;
    }
  }
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(c) + shift);
}

bool is_bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The last segment of the key that `line` assigns (`a.b = ...` gives b), if it is such a line.
std::optional<std::string_view> assigned_key(std::string_view line) {
  std::size_t i = 0;
  std::string_view last;
  while (true) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size()) return std::nullopt;
    if (line[i] == '"' || line[i] == '\'') {
      const std::size_t close = line.find(line[i], i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      last = line.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      const std::size_t start = i;
      while (i < line.size() && is_bare_key_char(line[i])) ++i;
      if (i == start) return std::nullopt;
      last = line.substr(start, i - start);
    }
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i >= line.size()) return std::nullopt;
    if (line[i] == '=') return last;
    if (line[i] != '.') return std::nullopt;
    ++i;
  }
}

// A table header: "[...]" or "[[...]]", perhaps followed by a comment. Other lines that start
// with "[" (inside a multi-line string or array) are not.
bool is_header(std::string_view line) {
  if (!line.starts_with('[')) return false;
  // Takes the last ']' on the line, so `[auth] # note` is a header, and any other text after the
  // bracket rules the line out.
  const std::size_t close = line.rfind(']');
  if (close == std::string_view::npos) return false;
  std::string_view rest = line.substr(close + 1);
  while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
  return rest.empty() || rest.front() == '#';
}

}  // namespace

bool is_secret_key(std::string_view key) {
  return std::find(kSecretKeys.begin(), kSecretKeys.end(), key) != kSecretKeys.end();
}

std::string frame_error(std::string_view text, const Span& at, std::string_view message,
                        const std::vector<Span>& secrets) {
  const std::string_view line = line_of(text, at.line);
  const std::vector<std::size_t> offsets = column_offsets(line);
  // This is the number of characters plus one, the column just past the line's end.
  const auto past_end = static_cast<std::uint32_t>(offsets.size());  // column after the last

  std::uint32_t first_visible = 1;
  while (first_visible < past_end && is_blank(line[offsets[first_visible - 1]])) ++first_visible;

  std::vector<Masked> parts;
  for (const Span& s : secrets) {
    if (s.line > at.line || s.end_line < at.line) continue;
    std::uint32_t b = s.line == at.line ? s.column : first_visible;
    std::uint32_t e = s.end_line == at.line ? s.end_column : past_end;
    // Columns beyond the line are clamped to its end, and a span that ends up empty (b >= e) masks
    // nothing.
    b = std::clamp<std::uint32_t>(b, 1, past_end);
    e = std::clamp<std::uint32_t>(e, 1, past_end);
    if (b >= e) continue;
    const char first = line[offsets[b - 1]];
    parts.push_back({b, e, first == '"' || first == '\'' ? kQuotedMask : kMask});
  }
  std::sort(parts.begin(), parts.end(),
            [](const Masked& a, const Masked& b) { return a.begin < b.begin; });
  // Overlapping parts merge into the first.
  std::vector<Masked> merged;
  for (const auto& p : parts) {
    // A part that starts inside the previous one widens it and takes its replacement. A part that
    // begins exactly where the previous one ends stays separate.
    if (!merged.empty() && p.begin < merged.back().end) {
      merged.back().end = std::max(merged.back().end, p.end);
    } else {
      merged.push_back(p);
    }
  }

  std::string shown;
  std::uint32_t c = 1;
  for (const auto& p : merged) {
    // Copies the original bytes between masked parts, then the replacement, and carries on from
    // the part's end column.
    shown.append(line.substr(offsets[c - 1], offsets[p.begin - 1] - offsets[c - 1]));
    shown.append(p.replacement);
    c = p.end;
  }
  shown.append(line.substr(offsets[c - 1]));

  const std::uint32_t begin = std::clamp<std::uint32_t>(at.column, 1, past_end);
  std::uint32_t end = at.end_line == at.line ? at.end_column : past_end;
  // The end is never before the begin, and an error spanning several lines runs its carets to the
  // end of this line.
  end = std::clamp<std::uint32_t>(end, begin, past_end);
  const std::uint32_t shown_begin = remap(begin, merged, false);
  const std::uint32_t shown_end = remap(end, merged, true);
  // An empty span still gets one caret, so the error at columns 3..3 shows a single '^' under
  // column 3.
  const std::uint32_t carets = std::max<std::uint32_t>(1, shown_end - shown_begin);

  const std::string number = std::to_string(at.line);
  const std::string gutter(number.size() + 1, ' ');
  return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}| {}{}\n{}\n",
                     at.line, at.column, gutter, number, shown, gutter,
                     std::string(shown_begin - 1, ' '), std::string(carets, '^'), message);
}

std::string unframed_error(std::string_view message, std::string_view path) {
  if (path.empty()) return fmt::format("{}\n", message);
  return fmt::format("{}\nin `{}`\n", message, path);
}

std::vector<Span> secret_spans_near(std::string_view text, std::uint32_t line_number) {
  const std::string_view line = line_of(text, line_number);
  const std::vector<std::size_t> offsets = column_offsets(line);
  const auto past_end = static_cast<std::uint32_t>(offsets.size());
  const auto column_at = [&offsets](std::size_t byte) {
    return static_cast<std::uint32_t>(std::lower_bound(offsets.begin(), offsets.end(), byte) -
                                      offsets.begin() + 1);
  };

  // A secret key assigned on this line: everything after its '=' goes.
  for (const std::string_view key : kSecretKeys) {
    for (std::size_t at = line.find(key); at != std::string_view::npos;
         at = line.find(key, at + 1)) {
      // The key must begin a token. In `my_api_key = 1`, the match of api_key at byte 3 follows
      // '_' and is skipped; the prefix's own name is not in the list.
      const bool starts_token = at == 0 || is_blank(line[at - 1]) || line[at - 1] == '.' ||
                                line[at - 1] == '{' || line[at - 1] == ',' || line[at - 1] == '"' ||
                                line[at - 1] == '\'';
      std::size_t i = at + key.size();
      // Steps over the closing quote of a quoted key such as `"api_key" = …`.
      if (i < line.size() && (line[i] == '"' || line[i] == '\'')) ++i;
      while (i < line.size() && is_blank(line[i])) ++i;
      if (!starts_token || i >= line.size() || line[i] != '=') continue;
      ++i;
      while (i < line.size() && is_blank(line[i])) ++i;
      // An '=' with nothing after it on this line stops the search for this key only. The other
      // keys are still tried, and then the continuation check runs.
      if (i >= line.size()) break;
      // Masks from the value's first character to the end of the line, trailing comment included.
      return {Span{line_number, column_at(i), line_number, past_end}};
    }
  }

  // Otherwise this line may continue the value of the nearest assignment above it.
  std::string_view own = line;
  while (!own.empty() && is_blank(own.front())) own.remove_prefix(1);
  // A line that is itself a header or an assignment cannot continue an earlier value.
  if (is_header(own) || assigned_key(own)) return {};
  for (std::uint32_t n = line_number; n-- > 1;) {
    std::string_view above = line_of(text, n);
    while (!above.empty() && is_blank(above.front())) above.remove_prefix(1);
    // Blank and comment lines do not decide anything, so the walk continues upward past them.
    if (above.empty() || above.front() == '#') continue;
    if (is_header(above)) return {};
    const auto key = assigned_key(above);
    if (!key) continue;
    // The nearest assignment above decides. After `api_keys = [`, a following `  "k1",` is masked
    // from its first non-blank column to the end of the line.
    if (!is_secret_key(*key)) return {};
    std::uint32_t first = 1;
    while (first < past_end && is_blank(line[offsets[first - 1]])) ++first;
    return {Span{line_number, first, line_number, past_end}};
  }
  return {};
}

}  // namespace tessaly::config::detail
