// UTF-8 text helpers: validation, byte budgets cut on character boundaries, lossy decoding,
// escapes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaly::utf8 {

bool is_valid(std::string_view bytes);

// The longest prefix of `text` that fits in `budget` bytes and ends on a character boundary.
// `text` is expected to be valid UTF-8.
std::string_view cut(std::string_view text, std::size_t budget);

// Decodes `bytes`, replacing each maximal invalid subsequence by U+FFFD.
std::string decode_lossy(std::string_view bytes);

// Appends the UTF-8 form of code point `cp` (which must be a scalar value).
void append_code_point(std::string& out, char32_t cp);

// `text` without the Unicode White_Space characters at either end (valid UTF-8 expected; an
// invalid sequence stops the trim).
std::string_view trim_white_space(std::string_view text);

// Full Unicode lower-case mapping (root locale); invalid bytes become U+FFFD.
std::string lower_case(std::string_view text);

// The two-character escape that JSON and TOML strings share for the byte `c` (\" \\ \b \t \n \f
// \r), or empty when there is none; each format writes the other control bytes its own way.
constexpr std::string_view short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      return {};
  }
}

// Quoted and escaped form of a text as a debug display shows it: "a\"b\n"; bytes that are not
// valid UTF-8 appear as \xFF.
std::string debug_quoted(std::string_view text);

}  // namespace tessaly::utf8
