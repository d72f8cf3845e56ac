// The value reader: JSON syntax, strings, numbers, containers and any value, at the byte cursor.
#include "common/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "common/json_reader_access.h"
#include "common/utf8.h"

namespace tessaly::json::detail {
namespace {

// Containers nested this deep are refused before they can exhaust the stack.
constexpr std::size_t kMaxDepth = 128;

// Gives the fixed message for each code. The empty string after the switch is returned only for a
// value that matches none of the enumerators.
std::string_view code_text(Code code) {
  switch (code) {
    case Code::kEofList:
      return "EOF while parsing a list";
    case Code::kEofObject:
      return "EOF while parsing an object";
    case Code::kEofString:
      return "EOF while parsing a string";
    case Code::kEofValue:
      return "EOF while parsing a value";
    case Code::kExpectedColon:
      return "expected `:`";
    case Code::kExpectedListCommaOrEnd:
      return "expected `,` or `]`";
    case Code::kExpectedObjectCommaOrEnd:
      return "expected `,` or `}`";
    case Code::kExpectedIdent:
      return "expected ident";
    case Code::kExpectedValue:
      return "expected value";
    case Code::kInvalidEscape:
      return "invalid escape";
    case Code::kInvalidNumber:
      return "invalid number";
    case Code::kNumberOutOfRange:
      return "number out of range";
    case Code::kInvalidCodePoint:
      return "invalid unicode code point";
    case Code::kControlCharacter:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::kKeyMustBeString:
      return "key must be a string";
    case Code::kLoneSurrogate:
      return "lone leading surrogate in hex escape";
    case Code::kTrailingComma:
      return "trailing comma";
    case Code::kTrailingCharacters:
      return "trailing characters";
    case Code::kEndOfHexEscape:
      return "unexpected end of hex escape";
    case Code::kRecursionLimit:
      return "recursion limit exceeded";
  }
  return "";
}

// Only the four end-of-input codes count as kEof. Every other code, including the recursion limit
// and out-of-range numbers, is a syntax error.
ErrorKind code_kind(Code code) {
  switch (code) {
    case Code::kEofList:
    case Code::kEofObject:
    case Code::kEofString:
    case Code::kEofValue:
      return ErrorKind::kEof;
    default:
      return ErrorKind::kSyntax;
  }
}

// Length of the well-formed UTF-8 sequence at `p` (lead byte >= 0x80), 0 when ill-formed.
std::size_t utf8_sequence(const unsigned char* p, std::size_t avail) {
  // The narrowed second-byte ranges refuse overlong forms (E0 below A0, F0 below 90), encoded
  // surrogates (ED above 9F) and code points above U+10FFFF (F4 above 8F). Lead bytes C0, C1 and
  // F5 and above fall through to 0. `cont` checks `avail`, so a sequence cut off by the end of
  // input also gives 0. Example: E2 82 AC gives 3, while ED A0 80 gives 0.
  const unsigned char b = p[0];
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (b == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Whether any of the eight bytes of `w` needs a look inside a string: a quote, a backslash, a
// control character or a byte of a multi-byte sequence. False positives only cost speed.
inline bool has_special(std::uint64_t w, bool check_high) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // XOR with a repeated byte turns each matching byte into zero. (x - 0x01…) & ~x then sets the
  // high bit of every zero byte. A borrow can also flag a byte next to a real hit, which is the
  // harmless false positive.
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t slash = w ^ (kOnes * '\\');
  // The third term flags bytes below 0x20. Subtracting 0x20 borrows into their high bit, and ~w
  // keeps only bytes that were below 0x80.
  std::uint64_t hit =
      ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
  // With check_high, any byte of 0x80 or above sets its own high bit. skip_string passes false, so
  // skipped strings never stop for non-ASCII bytes.
  if (check_high) hit |= w;
  return (hit & kHigh) != 0;
}

// Returns -1 for any byte that is not a hex digit. hex4 relies on this to mark an escape invalid.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ReaderAccess::fail_at(Reader& r, ErrorKind kind, std::string message, std::size_t index) {
  r.error_.kind = kind;
  r.error_.message = std::move(message);
  // An index past the end, such as pos_ + 1 at end of input, is clamped so substr stays in range.
  index = std::min(index, r.input_.size());
  const std::string_view before = r.input_.substr(0, index);
  const std::size_t nl = before.rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  r.error_.line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  r.error_.column = index - line_start;
  // leave() adds a path segment only while its depth is at or below this saved depth. Clearing
  // segments_ makes the path start again from this error.
  r.error_depth_ = r.value_depth_;
  r.segments_.clear();
  return false;
}

// peek() leaves pos_ on the offending byte, so pos_ + 1 counts that byte as consumed in the
// reported column.
bool ReaderAccess::peek_error(Reader& r, Code code) {
  return fail_at(r, code_kind(code), std::string(code_text(code)), r.pos_ + 1);
}

// Used once the offending byte has already been consumed, so pos_ itself is the position.
bool ReaderAccess::error(Reader& r, Code code) {
  return fail_at(r, code_kind(code), std::string(code_text(code)), r.pos_);
}

// Called after the literal's first letter is consumed. A mismatching byte is consumed too, so the
// column includes it.
bool ReaderAccess::ident(Reader& r, std::string_view rest) {
  for (const char expected : rest) {
    if (r.pos_ >= r.input_.size()) return error(r, Code::kEofValue);
    if (r.input_[r.pos_++] != expected) return error(r, Code::kExpectedIdent);
  }
  return true;
}

bool ReaderAccess::hex4(Reader& r, std::uint32_t& out) {
  // When fewer than four bytes remain, the cursor jumps to the end so the error points at the end
  // of input.
  if (r.input_.size() - r.pos_ < 4) {
    r.pos_ = r.input_.size();
    return error(r, Code::kEofString);
  }
  out = 0;
  bool ok = true;
  // All four digits are read before a bad one is reported, so the error column falls after the
  // whole escape. A bad digit contributes 0.
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(r.input_[r.pos_ + static_cast<std::size_t>(k)]);
    if (h < 0) ok = false;
    out = out << 4 | static_cast<std::uint32_t>(h < 0 ? 0 : h);
  }
  r.pos_ += 4;
  return ok || error(r, Code::kInvalidEscape);
}

// Called with the backslash already consumed. It appends the decoded bytes to `out` and leaves the
// cursor after the escape.
bool ReaderAccess::escape(Reader& r, std::string& out) {
  if (r.pos_ >= r.input_.size()) return error(r, Code::kEofString);
  const char c = r.input_[r.pos_++];
  switch (c) {
    case '"':
      out += '"';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '/':
      out += '/';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      break;
    default:
      return error(r, Code::kInvalidEscape);
  }
  std::uint32_t cp = 0;
  if (!hex4(r, cp)) return false;
  // A low surrogate with no high surrogate in front of it is refused.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return error(r, Code::kLoneSurrogate);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    for (const char want : {'\\', 'u'}) {
      if (r.pos_ >= r.input_.size()) return error(r, Code::kEofString);
      if (r.input_[r.pos_++] != want) return error(r, Code::kEndOfHexEscape);
    }
    std::uint32_t low = 0;
    if (!hex4(r, low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return error(r, Code::kLoneSurrogate);
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  utf8::append_code_point(out, static_cast<char32_t>(cp));
  return true;
}

// Called just past the opening quote. With no escapes, `view` points into the input and `in_buf`
// stays false. After the first escape, the text so far and every decoded piece are built in `buf`,
// and `view` refers to it. Ill-formed UTF-8 does not stop the scan. It is reported after the
// closing quote, so the position lies past the whole string.
bool ReaderAccess::parse_string(Reader& r, std::string& buf, std::string_view& view, bool& in_buf) {
  const std::string_view in = r.input_;
  const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t start = r.pos_;
  bool bad = false;
  in_buf = false;
  for (;;) {
    // Eight-byte blocks with no quote, backslash, control or high byte are skipped in one step.
    // Fewer than eight remaining bytes are checked one at a time.
    while (n - r.pos_ >= 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, bytes + r.pos_, 8);
      if (has_special(w, true)) break;
      r.pos_ += 8;
    }
    if (r.pos_ >= n) return error(r, Code::kEofString);
    const unsigned char c = bytes[r.pos_];
    if (c == '"') {
      const std::string_view tail = in.substr(start, r.pos_ - start);
      ++r.pos_;
      // In buffer mode, the plain text after the last escape still has to be appended before
      // `view` can refer to `buf`.
      if (in_buf) {
        buf.append(tail);
        view = buf;
      } else {
        view = tail;
      }
      if (bad) return error(r, Code::kInvalidCodePoint);
      return true;
    }
    if (c == '\\') {
      // `buf` is cleared only on the first escape. A caller passing its own string gets it
      // overwritten only in buffer mode, which is why read_string assigns `view` otherwise.
      if (!in_buf) {
        buf.clear();
        in_buf = true;
      }
      buf.append(in.substr(start, r.pos_ - start));
      ++r.pos_;
      if (!escape(r, buf)) return false;
      start = r.pos_;
    } else if (c < 0x20) {
      ++r.pos_;
      return error(r, Code::kControlCharacter);
    } else if (c >= 0x80) {
      // An ill-formed byte advances the cursor by one so scanning continues to the closing quote.
      const std::size_t len = utf8_sequence(bytes + r.pos_, n - r.pos_);
      if (len == 0) {
        bad = true;
        ++r.pos_;
      } else {
        r.pos_ += len;
      }
    } else {
      ++r.pos_;
    }
  }
}

bool ReaderAccess::skip_string(Reader& r) {
  const std::string_view in = r.input_;
  const std::size_t n = in.size();
  for (;;) {
    while (n - r.pos_ >= 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, in.data() + r.pos_, 8);
      if (has_special(w, false)) break;
      r.pos_ += 8;
    }
    if (r.pos_ >= n) return error(r, Code::kEofString);
    const auto c = static_cast<unsigned char>(in[r.pos_]);
    if (c == '"') {
      ++r.pos_;
      return true;
    }
    if (c == '\\') {
      ++r.pos_;
      if (r.pos_ >= n) return error(r, Code::kEofString);
      const char e = in[r.pos_++];
      if (e == 'u') {
        std::uint32_t cp = 0;
        if (!hex4(r, cp)) return false;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return error(r, Code::kInvalidEscape);
      }
    } else if (c < 0x20) {
      return error(r, Code::kControlCharacter);
    } else {
      ++r.pos_;
    }
  }
}

// Expects pos_ at a '-' or a digit; callers check this with peek first. With `value` false, the
// syntax is checked but nothing is converted. The integer part is gathered into a 64-bit
// significand. A fraction, an exponent or overflow makes the number a float, which is converted
// from its exact text.
bool ReaderAccess::number(Reader& r, Number& out, bool value) {
  const std::string_view in = r.input_;
  const std::size_t n = in.size();
  const std::size_t start = r.pos_;
  // A skipped number that ends early is just an invalid number.
  const Code eof = value ? Code::kEofValue : Code::kInvalidNumber;
  const bool negative = in[r.pos_] == '-';
  if (negative) ++r.pos_;
  if (r.pos_ >= n) return error(r, eof);
  const char first = in[r.pos_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  std::size_t int_digits = 1;
  // A leading zero may not be followed by a digit. For "01", the error column includes the '1'.
  if (first == '0') {
    if (r.pos_ < n && in[r.pos_] >= '0' && in[r.pos_] <= '9') {
      return peek_error(r, Code::kInvalidNumber);
    }
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (r.pos_ < n && in[r.pos_] >= '0' && in[r.pos_] <= '9') {
      const auto digit = static_cast<std::uint64_t>(in[r.pos_] - '0');
      // Checks before multiplying. Example: with significand 1844674407370955161, digit 5 fits
      // (the result is the u64 maximum) and digit 6 overflows. Later digits are still counted in
      // int_digits.
      if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        overflow = true;
      }
      if (!overflow) significand = significand * 10 + digit;
      ++int_digits;
      ++r.pos_;
    }
  } else {
    return error(r, Code::kInvalidNumber);
  }
  // An integer too large for 64 bits is converted as a float rather than refused.
  bool is_float = overflow;
  std::size_t leading_frac_zeros = 0;
  bool frac_nonzero = false;
  if (r.pos_ < n && in[r.pos_] == '.') {
    is_float = true;
    ++r.pos_;
    const std::size_t frac_start = r.pos_;
    while (r.pos_ < n && in[r.pos_] >= '0' && in[r.pos_] <= '9') {
      if (in[r.pos_] != '0') frac_nonzero = true;
      // Counts the zeros before the first nonzero fractional digit. Example: "0.00012" gives 3.
      // This feeds the order estimate below.
      if (!frac_nonzero) ++leading_frac_zeros;
      ++r.pos_;
    }
    // A dot must be followed by a digit. At end of input this is the end-of-input code instead.
    if (r.pos_ == frac_start) {
      return peek_error(r, r.pos_ < n ? Code::kInvalidNumber : eof);
    }
  }
  long exponent = 0;
  if (r.pos_ < n && (in[r.pos_] == 'e' || in[r.pos_] == 'E')) {
    is_float = true;
    ++r.pos_;
    bool exp_negative = false;
    if (r.pos_ < n && (in[r.pos_] == '+' || in[r.pos_] == '-')) {
      exp_negative = in[r.pos_] == '-';
      ++r.pos_;
    }
    if (r.pos_ >= n) return error(r, eof);
    if (in[r.pos_] < '0' || in[r.pos_] > '9') {
      ++r.pos_;
      return error(r, Code::kInvalidNumber);
    }
    while (r.pos_ < n && in[r.pos_] >= '0' && in[r.pos_] <= '9') {
      // Once the exponent reaches 1,000,000, further digits are consumed but ignored. This keeps
      // `long` bounded; the exponent is used only for the order estimate.
      if (exponent < 1'000'000) exponent = exponent * 10 + (in[r.pos_] - '0');
      ++r.pos_;
    }
    if (exp_negative) exponent = -exponent;
  }
  // A skipped number stops here, with its syntax checked.
  if (!value) return true;
  if (!is_float) {
    if (!negative) {
      out.kind = Number::Kind::kUnsigned;
      out.u = significand;
      return true;
    }
    // A magnitude up to 2^63 fits a negative int64. Exactly 2^63 is set to the minimum directly,
    // because negating it as int64 would overflow. "-0" skips this branch and becomes the float
    // -0.0.
    if (significand <= std::uint64_t{1} << 63 && significand != 0) {
      out.kind = Number::Kind::kSigned;
      out.i = significand == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(significand);
      return true;
    }
    // -0 and values below the 64-bit range are floats.
  }
  out.kind = Number::Kind::kFloat;
  // Parses the whole literal, sign included, from `start` to the cursor.
  const auto res = std::from_chars(in.data() + start, in.data() + r.pos_, out.f);
  if (res.ec == std::errc::result_out_of_range) {
    // Decimal order of magnitude decides between overflow and underflow to zero.
    const bool int_zero = first == '0';
    // Example: "12e400" gives order 400 + 2 - 1 = 401, which is out of range. "0.001e-400" gives
    // -400 - 2 - 1 = -403, so it underflows to a signed zero.
    const long order = int_zero ? exponent - static_cast<long>(leading_frac_zeros) - 1
                                : exponent + static_cast<long>(int_digits) - 1;
    // A literal whose digits are all zero is zero whatever its exponent, so it never counts as out
    // of range.
    if (order >= 0 && (!int_zero || frac_nonzero)) return error(r, Code::kNumberOutOfRange);
    out.f = negative ? -0.0 : 0.0;
  } else if (res.ec != std::errc()) {
    return error(r, Code::kInvalidNumber);
  }
  return true;
}

using A = ReaderAccess;

// Depth is raised before the check, so a container that would reach depth 128 is refused: at most
// 127 levels. The bracket is consumed only on success.
bool Reader::open() {
  if (++depth_ >= kMaxDepth) return A::peek_error(*this, Code::kRecursionLimit);
  ++pos_;
  return true;
}

// `first` must be true before the first member. A '}' checked before any comma ends the object.
// Once a comma has been consumed, a '}' is reported as a trailing comma.
Reader::Step Reader::next_member(bool& first, std::string_view& key) {
  int c = peek();
  if (c == '}') {
    ++pos_;
    return Step::kEnd;
  }
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (c < 0) {
    A::peek_error(*this, Code::kEofObject);
    return Step::kError;
  } else if (first) {
    first = false;
  } else {
    A::peek_error(*this, Code::kExpectedObjectCommaOrEnd);
    return Step::kError;
  }
  if (c == '"') {
    ++pos_;
    bool in_buf = false;
    // `key` may point into scratch_, which the next string read can overwrite. Callers that keep a
    // key copy it before reading the value.
    return A::parse_string(*this, scratch_, key, in_buf) ? Step::kItem : Step::kError;
  }
  A::peek_error(*this, c == '}' ? Code::kTrailingComma
                       : c < 0  ? Code::kEofValue
                                : Code::kKeyMustBeString);
  return Step::kError;
}

bool Reader::colon() {
  const int c = peek();
  if (c == ':') {
    ++pos_;
    return true;
  }
  return A::peek_error(*this, c < 0 ? Code::kEofObject : Code::kExpectedColon);
}

// Same separator rules as next_member. kItem leaves the cursor on the first byte of the element.
Reader::Step Reader::next_element(bool& first) {
  int c = peek();
  if (c == ']') {
    ++pos_;
    return Step::kEnd;
  }
  if (c == ',' && !first) {
    ++pos_;
    c = peek();
  } else if (c < 0) {
    A::peek_error(*this, Code::kEofList);
    return Step::kError;
  } else if (first) {
    first = false;
  } else {
    A::peek_error(*this, Code::kExpectedListCommaOrEnd);
    return Step::kError;
  }
  if (c == ']') {
    A::peek_error(*this, Code::kTrailingComma);
    return Step::kError;
  }
  if (c < 0) {
    A::peek_error(*this, Code::kEofValue);
    return Step::kError;
  }
  return Step::kItem;
}

bool Reader::end_positional() {
  const int c = peek();
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == ',') {
    ++pos_;
    // A record given as an array with more values than fields fails here. It is a trailing comma
    // only when ']' follows the comma.
    return A::peek_error(*this, peek() == ']' ? Code::kTrailingComma : Code::kTrailingCharacters);
  }
  return A::peek_error(*this, c < 0 ? Code::kEofList : Code::kTrailingCharacters);
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  if (peek() != '"') return invalid_type(expected);
  ++pos_;
  std::string_view view;
  bool in_buf = false;
  if (!A::parse_string(*this, out, view, in_buf)) return false;
  // Without escapes, the text is still in the input and is copied out here.
  if (!in_buf) out.assign(view);
  return true;
}

// Decodes into scratch_ when needed, so `out` refers either to the input or to scratch_.
bool Reader::read_string_view(std::string_view& out, std::string_view expected) {
  if (peek() != '"') return invalid_type(expected);
  ++pos_;
  bool in_buf = false;
  return A::parse_string(*this, scratch_, out, in_buf);
}

bool Reader::read_bool(bool& out) {
  const int c = peek();
  if (c == 't' || c == 'f') {
    ++pos_;
    out = c == 't';
    // `out` is set from the first letter before the rest of the literal is checked.
    return A::ident(*this, out ? "rue" : "alse");
  }
  return invalid_type("a boolean");
}

namespace {

// A number where one is expected; anything else is a type error against `expected`.
bool read_number(Reader& r, Number& num, std::string_view expected) {
  // Only '-' or a digit starts a number. This also gives A::number its guarantee that a byte is
  // present.
  const int c = r.peek();
  if (c != '-' && (c < '0' || c > '9')) return r.invalid_type(expected);
  return A::number(r, num, true);
}

}  // namespace

// A non-negative integer literal comes back as kUnsigned. Example: for a u8, "256" is above a max
// of 255 and is refused.
bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  Number num;
  if (!read_number(*this, num, expected)) return false;
  switch (num.kind) {
    case Number::Kind::kUnsigned:
      if (num.u > max) return A::invalid_value(*this, num, expected);
      out = num.u;
      return true;
    // A negative integer never fits an unsigned member.
    case Number::Kind::kSigned:
      return A::invalid_value(*this, num, expected);
    case Number::Kind::kFloat:
      break;
  }
  return A::float_for_integer(*this, num, expected);
}

bool Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                         std::string_view expected) {
  Number num;
  if (!read_number(*this, num, expected)) return false;
  switch (num.kind) {
    case Number::Kind::kUnsigned:
      // Non-negative literals arrive as kUnsigned, so they are compared against max as unsigned.
      if (num.u > static_cast<std::uint64_t>(max)) return A::invalid_value(*this, num, expected);
      out = static_cast<std::int64_t>(num.u);
      return true;
    case Number::Kind::kSigned:
      if (num.i < min || num.i > max) return A::invalid_value(*this, num, expected);
      out = num.i;
      return true;
    case Number::Kind::kFloat:
      break;
  }
  return A::float_for_integer(*this, num, expected);
}

bool Reader::read_double(double& out, std::string_view expected) {
  Number num;
  if (!read_number(*this, num, expected)) return false;
  switch (num.kind) {
    case Number::Kind::kUnsigned:
      // Integers above 2^53 may round when converted to double.
      out = static_cast<double>(num.u);
      break;
    case Number::Kind::kSigned:
      out = static_cast<double>(num.i);
      break;
    case Number::Kind::kFloat:
      out = num.f;
      break;
  }
  return true;
}

bool Reader::read_time(Timestamp& out) {
  std::string_view text;
  // The view may point into scratch_, so it is parsed before any further read.
  if (!read_string_view(text, "an RFC 3339 formatted date and time string")) return false;
  auto parsed = parse_rfc3339(text);
  if (!parsed) return A::data_error(*this, parsed.error().message());
  out = *parsed;
  return true;
}

Reader::Null Reader::read_null() {
  // Any byte other than 'n' is left unconsumed for the member's own codec. A word such as "nul"
  // fails inside ident.
  if (peek() != 'n') return Null::kValue;
  ++pos_;
  return A::ident(*this, "ull") ? Null::kNull : Null::kError;
}

// Builds an nlohmann value with the same checks as the typed codecs. Recursion is bounded by
// open's depth limit.
bool Reader::read_any(nlohmann::json& out) {
  const int c = peek();
  switch (c) {
    case 'n':
      ++pos_;
      out = nullptr;
      return A::ident(*this, "ull");
    case 't':
    case 'f': {
      bool b = false;
      if (!read_bool(b)) return false;
      out = b;
      return true;
    }
    case '"': {
      ++pos_;
      std::string s;
      std::string_view view;
      bool in_buf = false;
      if (!A::parse_string(*this, s, view, in_buf)) return false;
      if (!in_buf) s.assign(view);
      out = std::move(s);
      return true;
    }
    case '[': {
      if (!open()) return false;
      out = nlohmann::json::array();
      bool first = true;
      for (std::size_t i = 0;; ++i) {
        switch (next_element(first)) {
          case Step::kError:
            return false;
          case Step::kEnd:
            close();
            return true;
          case Step::kItem:
            break;
        }
        // Each element is added as null and then read in place, so a failure still leaves a path
        // index.
        out.push_back(nullptr);
        enter();
        if (!leave(read_any(out.back()), i)) return false;
      }
    }
    case '{': {
      if (!open()) return false;
      out = nlohmann::json::object();
      bool first = true;
      std::string_view key_view;
      for (;;) {
        switch (next_member(first, key_view)) {
          case Step::kError:
            return false;
          case Step::kEnd:
            close();
            return true;
          case Step::kItem:
            break;
        }
        // Copied because the value read may reuse scratch_, where the key may live.
        std::string key(key_view);
        if (!colon()) return false;
        // A repeated key returns the existing slot, which is reset to null, so the last occurrence
        // wins.
        auto& slot = out[key];
        slot = nullptr;
        enter();
        if (!leave(read_any(slot), key)) return false;
      }
    }
    default:
      break;
  }
  // The three number kinds map onto nlohmann's unsigned, signed and floating values.
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number num;
    if (!A::number(*this, num, true)) return false;
    switch (num.kind) {
      case Number::Kind::kUnsigned:
        out = num.u;
        break;
      case Number::Kind::kSigned:
        out = num.i;
        break;
      case Number::Kind::kFloat:
        out = num.f;
        break;
    }
    return true;
  }
  return A::peek_error(*this, c < 0 ? Code::kEofValue : Code::kExpectedValue);
}

// Checks a value's syntax without storing anything. Only a char per open bracket is kept, so
// nesting is not depth-limited here. The inner loop closes finished containers and then finds the
// next value. For an object, a key and colon follow.
bool Reader::skip_value() {
  // Iterative, so a deeply nested unknown member cannot exhaust the stack; `stack_` holds the
  // open brackets.
  stack_.clear();
  for (;;) {
    int c = peek();
    bool opened = false;
    switch (c) {
      case 'n':
        ++pos_;
        if (!A::ident(*this, "ull")) return false;
        break;
      case 't':
        ++pos_;
        if (!A::ident(*this, "rue")) return false;
        break;
      case 'f':
        ++pos_;
        if (!A::ident(*this, "alse")) return false;
        break;
      case '"':
        ++pos_;
        if (!A::skip_string(*this)) return false;
        break;
      case '[':
      case '{':
        // `opened` stops a comma directly after the bracket from being accepted. In "[,", the
        // comma then fails as an expected value.
        stack_.push_back(static_cast<char>(c));
        ++pos_;
        opened = true;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          Number num;
          if (!A::number(*this, num, false)) return false;
          break;
        }
        return A::peek_error(*this, c < 0 ? Code::kEofValue : Code::kExpectedValue);
    }
    // After a value (or an opening bracket): close finished containers, then find the start of
    // the next value.
    bool accept_comma = !opened;
    for (;;) {
      if (stack_.empty()) return true;
      const char frame = stack_.back();
      c = peek();
      // A comma is taken only after a complete value. Breaking out means the next value, or an
      // object key, is read next.
      if (c == ',' && accept_comma) {
        ++pos_;
        break;
      }
      // A closing bracket must match the innermost opener. Example: in "[]", the ']' right after
      // '[' pops it at once.
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        ++pos_;
        stack_.pop_back();
        accept_comma = true;
        continue;
      }
      if (c < 0) return A::peek_error(*this, frame == '[' ? Code::kEofList : Code::kEofObject);
      if (accept_comma) {
        return A::peek_error(
            *this, frame == '[' ? Code::kExpectedListCommaOrEnd : Code::kExpectedObjectCommaOrEnd);
      }
      break;
    }
    if (stack_.empty()) return true;
    // After a comma or an opening brace inside an object, a string key and a colon must come
    // before the value.
    if (stack_.back() == '{') {
      c = peek();
      if (c != '"') return A::peek_error(*this, c < 0 ? Code::kEofObject : Code::kKeyMustBeString);
      ++pos_;
      if (!A::skip_string(*this)) return false;
      if (!colon()) return false;
    }
  }
}

// peek skips trailing whitespace. Any other byte left is reported with its column included.
bool Reader::finish() {
  if (peek() < 0) return true;
  return A::peek_error(*this, Code::kTrailingCharacters);
}

}  // namespace tessaly::json::detail
