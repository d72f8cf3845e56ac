/*
 * Checks, repairs, trims, lower-cases and displays UTF-8 text, all walking it with one decoding
 * step, char_len, which accepts only well-formed sequences (no overlong forms, surrogates or
 * values above 0x10FFFF) and otherwise reports how many bytes form the maximal invalid subpart.
 * code_point turns an accepted sequence into its value and append_code_point encodes a value back.
 * is_white_space and shown_escaped classify code points for trimming and for the debug display,
 * the latter through ICU character properties; lower_case uses ICU's root locale beyond ASCII.
 */
#include "common/utf8.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace tessaly::utf8 {
namespace {

// Length of the valid character starting at `i`, or 0 with `bad` set to the length of the
// maximal invalid subpart to replace.
std::size_t char_len(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The default of 1 makes a stray continuation byte or an invalid lead byte one replacement each.
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 could only start overlong two-byte forms, and F5 to FF never start a sequence, so
  // all of them fall to the final branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // E0 needs A0 or more to forbid overlong three-byte forms; ED stops at 9F so surrogates D800
    // to DFFF are refused.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    // F0 needs 90 or more against overlong four-byte forms; F4 stops at 8F so nothing above 10FFFF
    // passes.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end: "E2 82" as the last bytes gives bad = 2, replaced by one
    // U+FFFD.
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // `bad` covers the lead and the continuation bytes accepted so far; the failing byte is
      // examined again as a new start.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

bool is_white_space(char32_t c) {
  // The code points of Unicode's White_Space property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the valid character of `len` bytes at `p`.
char32_t code_point(const unsigned char* p, std::size_t len) {
  if (len == 1) return p[0];
  // 0x7F >> len keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  // "C3 A9" gives 3 << 6 | 0x29 = 0xE9.
  char32_t cp = p[0] & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (p[i] & 0x3F);
  return cp;
}

}  // namespace

bool is_valid(std::string_view bytes) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = char_len(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string_view cut(std::string_view text, std::size_t budget) {
  if (text.size() <= budget) return text;
  std::size_t end = budget;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = char_len(bytes, i, bad);
    if (n == 0) {
      // One U+FFFD per maximal invalid subpart, then decoding resumes just after it.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0;
  std::size_t end = text.size();
  std::size_t bad = 0;
  while (begin < end) {
    // Decoding within text.substr(0, end) keeps a sequence from reaching past the trailing trim
    // already made.
    const std::size_t len = char_len(text.substr(0, end), begin, bad);
    if (len == 0 || !is_white_space(code_point(s + begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (s[start] & 0xC0) == 0x80) --start;
    if (char_len(text.substr(0, end), start, bad) != end - start ||
        !is_white_space(code_point(s + start, end - start))) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string lower_case(std::string_view text) {
  std::string out(text);
  // ASCII is lowered byte by byte, without ICU.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii) {
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  out.clear();
  // The root locale gives the same mapping whatever the process locale is.
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

void append_code_point(std::string& out, char32_t cp) {
  // E.g. 0xE9 becomes C3 A9, and 0x20AC becomes E2 82 AC.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// What a debug display escapes beyond ASCII: controls, format characters, separators (line,
// paragraph and the non-ASCII spaces), private-use and unassigned code points, and the marks
// that extend the character before them.
bool shown_escaped(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      // Other categories are shown raw unless they extend the character before them, such as
      // combining marks.
      return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t bad = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = char_len(text, i, bad);
    if (n == 0) {
      // Bytes that are not text are shown by value, never passed through raw.
      for (std::size_t k = 0; k < bad; ++k) {
        // E.g. a lone FF byte is shown as \xFF.
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i + k]));
      }
      i += bad;
      continue;
    }
    if (n > 1) {
      const char32_t cp = code_point(reinterpret_cast<const unsigned char*>(text.data() + i), n);
      if (shown_escaped(cp)) {
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
      continue;
    }
    const char c = text[i++];
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (u < 0x20 || u == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tessaly::utf8
