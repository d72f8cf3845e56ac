// What the two halves of the JSON reader share: json_reader.cpp reads values, json_binding.cpp
// words what goes wrong when a value is bound to a record. Not for use outside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_reader.h"

namespace tessaly::json::detail {

// Syntax errors, each with its fixed message.
enum class Code {
  kEofList,
  kEofObject,
  kEofString,
  kEofValue,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kExpectedIdent,
  kExpectedValue,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kInvalidCodePoint,
  kControlCharacter,
  kKeyMustBeString,
  kLoneSurrogate,
  kTrailingComma,
  kTrailingCharacters,
  kEndOfHexEscape,
  kRecursionLimit,
};

// A number as read: an integer literal keeps its exact value.
struct Number {
  enum class Kind { kUnsigned, kSigned, kFloat } kind = Kind::kUnsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Helpers over the reader's state, kept out of the public header.
class ReaderAccess {
 public:
  // Records the first error at byte `index` and its line and column; returns false.
  static bool fail_at(Reader& r, ErrorKind kind, std::string message, std::size_t index);
  // Syntax error about the byte at the cursor: the position counts that byte as read.
  static bool peek_error(Reader& r, Code code);
  // Syntax error after the bytes read so far.
  static bool error(Reader& r, Code code);
  static bool data_error(Reader& r, std::string message);

  // The rest of a literal whose first byte was consumed.
  static bool ident(Reader& r, std::string_view rest);
  static bool hex4(Reader& r, std::uint32_t& out);
  // After a backslash; appends the decoded character.
  static bool escape(Reader& r, std::string& out);
  // After the opening quote. `view` is the decoded text: a slice of the input when the string has
  // no escapes, else `buf` (overwritten). Raw text must be valid UTF-8.
  static bool parse_string(Reader& r, std::string& buf, std::string_view& view, bool& in_buf);
  // After the opening quote of a string whose value is not kept: syntax only.
  static bool skip_string(Reader& r);
  // A number at the cursor (a minus sign or a digit). With `value` false only the syntax is
  // checked.
  static bool number(Reader& r, Number& out, bool value);

  // "integer `5`", "floating point `1.5`".
  static std::string number_text(const Number& num);
  // An integer outside the member's range.
  static bool invalid_value(Reader& r, const Number& num, std::string_view expected);
  // A float where an integer belongs.
  static bool float_for_integer(Reader& r, const Number& num, std::string_view expected);
};

}  // namespace tessaly::json::detail
