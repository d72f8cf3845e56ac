// How configuration errors read: the position frame around the offending line, and the masking
// that keeps secret values out of echoed lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::config::detail {

// A region of the text in lines and columns counted in characters from 1; the end is exclusive.
struct Span {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::uint32_t end_line = 0;
  std::uint32_t end_column = 0;
};

// "TOML parse error at line L, column C", the gutter, the line of `text` with its number, the
// carets under `at`, then `message`. Every secret span on the echoed line is masked. Each line
// of the result ends with a line feed.
std::string frame_error(std::string_view text, const Span& at, std::string_view message,
                        const std::vector<Span>& secrets);

// An error without a position: the message, then "in `path`" when a path is known.
std::string unframed_error(std::string_view message, std::string_view path);

// For syntax errors, where no document exists: the value part of `line` when that line assigns
// a secret key, or the whole line when it continues such a value (a multi-line array of keys).
std::vector<Span> secret_spans_near(std::string_view text, std::uint32_t line);

// True for the keys whose values must never be echoed.
bool is_secret_key(std::string_view key);

}  // namespace tessaly::config::detail
