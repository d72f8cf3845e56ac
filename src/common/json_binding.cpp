// The record binding's side of the reader: the data errors of a value that does not fit its member
// (wrong type or range, unknown variant, duplicate or missing field, wrong length) and the member
// path that locates them.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string>

#include "common/json_reader.h"
#include "common/json_reader_access.h"
#include "common/utf8.h"

namespace tessaly::json {
namespace {

// A float as the reader's messages show it: shortest round-trip digits, plain notation for
// moderate exponents ("1700000000.0", "0.001"), scientific beyond ("1e300", "1.5e-7").
std::string float_text(double v) {
  // Non-finite values and zero are named directly; zero keeps its sign, so negative zero reads
  // "-0.0".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Scientific form with no precision yields the shortest digits that round-trip, e.g.
  // 1700000000.0 gives "1.7e+09".
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (std::size_t j = i; j < e_pos; ++j) {
    if (sci[j] != '.') digits += sci[j];
  }
  int exp10 = 0;
  // The exponent is parsed after the 'e', skipping a '+' sign because std::from_chars does not
  // accept one.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp10);
  const int length = static_cast<int>(digits.size());
  // For "1.7e+09" the digits are "17" and exp10 is 9, so kk is 10 (ten digits before the point)
  // and k is 8 (zeros to append).
  const int kk = exp10 + 1;  // position of the decimal point relative to the digits
  const int k = kk - length;
  // A whole number of at most 16 digits: "17" plus eight zeros plus ".0" gives "1700000000.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

// A line of 0 marks an error without a position, so only the message is shown.
std::string ReadError::text() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::string ReadError::text_with_path() const {
  if (path.empty()) return text();
  return fmt::format("{}: {}", path, text());
}

namespace detail {

using A = ReaderAccess;

// Every data error is placed at the reader's current position, so callers choose the reported
// column by how far they have consumed.
bool ReaderAccess::data_error(Reader& r, std::string message) {
  return fail_at(r, ErrorKind::kData, std::move(message), r.pos_);
}

std::string ReaderAccess::number_text(const Number& num) {
  switch (num.kind) {
    case Number::Kind::kUnsigned:
      return fmt::format("integer `{}`", num.u);
    case Number::Kind::kSigned:
      return fmt::format("integer `{}`", num.i);
    case Number::Kind::kFloat:
      return fmt::format("floating point `{}`", float_text(num.f));
  }
  return {};
}

bool ReaderAccess::invalid_value(Reader& r, const Number& num, std::string_view expected) {
  return data_error(r, fmt::format("invalid value: {}, expected {}", number_text(num), expected));
}

bool ReaderAccess::float_for_integer(Reader& r, const Number& num, std::string_view expected) {
  return data_error(r, fmt::format("invalid type: {}, expected {}", number_text(num), expected));
}

// The offending value is consumed so that it can be named, which places the error just after it;
// if the value is itself malformed, that syntax error is reported instead and false is returned.
bool Reader::invalid_type(std::string_view expected, std::string_view name) {
  const int c = peek();
  std::string unexpected;
  switch (c) {
    case 'n':
      ++pos_;
      if (!A::ident(*this, "ull")) return false;
      unexpected = "null";
      break;
    case 't':
    case 'f':
      ++pos_;
      if (!A::ident(*this, c == 't' ? "rue" : "alse")) return false;
      unexpected = c == 't' ? "boolean `true`" : "boolean `false`";
      break;
    case '"': {
      ++pos_;
      std::string_view view;
      bool in_buf = false;
      if (!A::parse_string(*this, scratch_, view, in_buf)) return false;
      unexpected = "string " + utf8::debug_quoted(view);
      break;
    }
    // Arrays and objects are named from their opening bracket alone and are not consumed.
    case '[':
      unexpected = "sequence";
      break;
    case '{':
      unexpected = "map";
      break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number num;
        if (!A::number(*this, num, true)) return false;
        unexpected = A::number_text(num);
        break;
      }
      // A negative peek means the input ended where a value was expected.
      return A::peek_error(*this, c < 0 ? Code::kEofValue : Code::kExpectedValue);
  }
  return A::data_error(*this,
                       fmt::format("invalid type: {}, expected {}{}", unexpected, expected, name));
}

// The list of expected names depends on count: one gives "`a`", two give "`a` or `b`", and more
// give "one of `a`, `b`, `c`".
bool Reader::unknown_variant(std::string_view text, const std::string_view* names,
                             std::size_t count) {
  std::string expected;
  if (count == 0) {
    return A::data_error(*this, fmt::format("unknown variant `{}`, there are no variants", text));
  }
  if (count == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (count == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return A::data_error(*this, fmt::format("unknown variant `{}`, expected {}", text, expected));
}

bool Reader::duplicate_field(std::string_view name) {
  // Reported where the object's end would be looked for: after the key and its whitespace.
  peek();
  return A::data_error(*this, fmt::format("duplicate field `{}`", name));
}

bool Reader::missing_field(std::string_view name) {
  return A::data_error(*this, fmt::format("missing field `{}`", name));
}

bool Reader::invalid_length(std::size_t found, std::string_view record_name, std::size_t size) {
  // The noun is singular only when size is exactly 1.
  return A::data_error(*this, fmt::format("invalid length {}, expected struct {} with {} element{}",
                                          found, record_name, size, size == 1 ? "" : "s"));
}

void Reader::add_segment(bool index, std::string_view text) {
  segments_.emplace_back(index, std::string(text));
}

// Index segments carry their own brackets, e.g. "[3]", so no separator is placed before them.
void Reader::add_index_segment(std::size_t index) { add_segment(true, fmt::format("[{}]", index)); }

// Any path already in the error is replaced by one built from the segments.
ReadError Reader::take_error() {
  ReadError e = std::move(error_);
  e.path.clear();
  // Reverse iterators rather than a reversed view: clang 14 cannot check libstdc++ 12's range
  // concepts for the view.
  // NOLINTNEXTLINE(modernize-loop-convert)
  for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
    const auto& [indexed, text] = *it;
    if (!indexed && !e.path.empty()) e.path += '.';
    e.path += text;
  }
  // Clearing the segments lets the next error start with an empty path.
  segments_.clear();
  return e;
}

}  // namespace detail
}  // namespace tessaly::json
