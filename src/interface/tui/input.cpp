#include "interface/tui/input.h"

#include <optional>

namespace tessaly::tui {
namespace {

// A sequence that runs longer than this without ending is noise and is dropped.
constexpr std::size_t kMaxSequence = 64;

std::uint8_t modifiers_from_param(unsigned param) {
  if (param < 2) return 0;
  const unsigned bits = param - 1;
  std::uint8_t m = 0;
  if (bits & 1U) m |= kShift;
  if (bits & 2U) m |= kAlt;
  if (bits & 4U) m |= kControl;
  return m;
}

KeyEvent control_key(unsigned char b) {
  switch (b) {
    case '\r':
    case '\n':
      return {KeyCode::kEnter, 0, 0};
    case '\t':
      return {KeyCode::kTab, 0, 0};
    case 0x7f:
    case 0x08:
      return {KeyCode::kBackspace, 0, 0};
    case 0x00:
      return {KeyCode::kChar, U' ', kControl};
    default:
      break;
  }
  if (b >= 0x01 && b <= 0x1a) return {KeyCode::kChar, static_cast<char32_t>('a' + b - 1), kControl};
  // 0x1c-0x1f: Ctrl+4 to Ctrl+7 on the usual layouts.
  return {KeyCode::kChar, static_cast<char32_t>('4' + b - 0x1c), kControl};
}

// Length of the UTF-8 sequence a lead byte starts; 0 for a byte that cannot lead.
std::size_t utf8_length(unsigned char b) {
  if (b < 0x80) return 1;
  if (b >= 0xc2 && b <= 0xdf) return 2;
  if (b >= 0xe0 && b <= 0xef) return 3;
  if (b >= 0xf0 && b <= 0xf4) return 4;
  return 0;
}

// The code point of a complete sequence, or none when it is not valid UTF-8.
std::optional<char32_t> utf8_decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  char32_t cp = b0;
  std::size_t n = s.size();
  if (n == 2) cp = b0 & 0x1fU;
  if (n == 3) cp = b0 & 0x0fU;
  if (n == 4) cp = b0 & 0x07U;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0U) != 0x80U) return std::nullopt;
    cp = (cp << 6) | (b & 0x3fU);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff)) {
    return std::nullopt;
  }
  return cp;
}

// The keys of a complete CSI sequence with parameters `params`, intermediates ignored, final
// byte `final_byte`; none for reports that are no keys.
std::optional<KeyEvent> csi_key(std::string_view params, char final_byte) {
  if (!params.empty() && (params[0] == '<' || params[0] == '?' || params[0] == '>')) {
    return std::nullopt;  // SGR mouse and private reports
  }
  unsigned values[4] = {0, 0, 0, 0};
  std::size_t count = 0;
  bool digit_seen = false;
  for (char c : params) {
    if (c >= '0' && c <= '9') {
      if (count < 4 && values[count] < 10000) values[count] = values[count] * 10 + (c - '0');
      digit_seen = true;
    } else if (c == ';' || c == ':') {
      ++count;
      digit_seen = false;
    }
  }
  if (digit_seen || !params.empty()) ++count;
  const std::uint8_t mods = count >= 2 ? modifiers_from_param(values[1]) : 0;
  switch (final_byte) {
    case 'A':
      return KeyEvent{KeyCode::kUp, 0, mods};
    case 'B':
      return KeyEvent{KeyCode::kDown, 0, mods};
    case 'C':
      return KeyEvent{KeyCode::kRight, 0, mods};
    case 'D':
      return KeyEvent{KeyCode::kLeft, 0, mods};
    case 'H':
      return KeyEvent{KeyCode::kHome, 0, mods};
    case 'F':
      return KeyEvent{KeyCode::kEnd, 0, mods};
    case 'Z':
      return KeyEvent{KeyCode::kBackTab, 0, static_cast<std::uint8_t>(mods | kShift)};
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      // With parameters "1;m" these are F1-F4; a bare CSI R is a cursor report.
      if (final_byte == 'R' && count != 2) return std::nullopt;
      return KeyEvent{KeyCode::kF, static_cast<char32_t>(final_byte - 'P' + 1), mods};
    case '~':
      break;
    default:
      return std::nullopt;  // focus (I, O), urxvt mouse (M) and anything else
  }
  switch (values[0]) {
    case 1:
    case 7:
      return KeyEvent{KeyCode::kHome, 0, mods};
    case 2:
      return KeyEvent{KeyCode::kInsert, 0, mods};
    case 3:
      return KeyEvent{KeyCode::kDelete, 0, mods};
    case 4:
    case 8:
      return KeyEvent{KeyCode::kEnd, 0, mods};
    case 5:
      return KeyEvent{KeyCode::kPageUp, 0, mods};
    case 6:
      return KeyEvent{KeyCode::kPageDown, 0, mods};
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return KeyEvent{KeyCode::kF, static_cast<char32_t>(values[0] - 10), mods};
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return KeyEvent{KeyCode::kF, static_cast<char32_t>(values[0] - 11), mods};
    case 23:
    case 24:
      return KeyEvent{KeyCode::kF, static_cast<char32_t>(values[0] - 12), mods};
    default:
      return std::nullopt;  // paste markers (200, 201) and unknown keys
  }
}

std::optional<KeyEvent> ss3_key(char c) {
  switch (c) {
    case 'A':
      return KeyEvent{KeyCode::kUp, 0, 0};
    case 'B':
      return KeyEvent{KeyCode::kDown, 0, 0};
    case 'C':
      return KeyEvent{KeyCode::kRight, 0, 0};
    case 'D':
      return KeyEvent{KeyCode::kLeft, 0, 0};
    case 'H':
      return KeyEvent{KeyCode::kHome, 0, 0};
    case 'F':
      return KeyEvent{KeyCode::kEnd, 0, 0};
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      return KeyEvent{KeyCode::kF, static_cast<char32_t>(c - 'P' + 1), 0};
    case 'M':
      return KeyEvent{KeyCode::kEnter, 0, 0};
    default:
      return std::nullopt;
  }
}

}  // namespace

std::size_t InputDecoder::decode_one(std::string_view in, bool final, std::vector<KeyEvent>& out) {
  const auto b = static_cast<unsigned char>(in[0]);
  if (b == 0x1b) {
    if (in.size() == 1) {
      if (!final) return 0;
      out.push_back({KeyCode::kEsc, 0, 0});
      return 1;
    }
    const char next = in[1];
    if (next == '[') {
      // X10 mouse: ESC [ M and three raw bytes.
      if (in.size() >= 3 && in[2] == 'M') {
        if (in.size() < 6) return final ? in.size() : 0;
        return 6;
      }
      // The Linux console's F1-F5: ESC [ [ A to ESC [ [ E. Any other byte after ESC [ [ is left
      // for what follows, the bare ESC [ [ dropped as an unknown sequence.
      if (in.size() >= 3 && in[2] == '[') {
        if (in.size() < 4) return final ? in.size() : 0;
        if (in[3] < 'A' || in[3] > 'E') return 3;
        out.push_back({KeyCode::kF, static_cast<char32_t>(in[3] - 'A' + 1), 0});
        return 4;
      }
      std::size_t i = 2;
      while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        if (c >= 0x40 && c <= 0x7e) break;
        // Not a sequence, or one too long to be a key: drop what came so far, the same
        // bytes however the input was cut.
        if (c < 0x20 || c > 0x3f || i > kMaxSequence) return i;
        ++i;
      }
      if (i >= in.size()) return final ? in.size() : 0;
      std::string_view params = in.substr(2, i - 2);
      while (!params.empty() && params.back() >= 0x20 && params.back() <= 0x2f) {
        params.remove_suffix(1);
      }
      if (auto key = csi_key(params, in[i])) out.push_back(*key);
      return i + 1;
    }
    if (next == 'O') {
      if (in.size() == 2) {
        if (!final) return 0;
        out.push_back({KeyCode::kChar, U'O', kAlt});
        return 2;
      }
      if (auto key = ss3_key(in[2])) out.push_back(*key);
      return 3;
    }
    if (next == 0x1b) {
      // ESC ESC: the first is a key of its own.
      out.push_back({KeyCode::kEsc, 0, 0});
      return 1;
    }
    // Alt plus whatever follows.
    std::vector<KeyEvent> inner;
    const std::size_t used = decode_one(in.substr(1), final, inner);
    if (used == 0) return 0;
    for (auto key : inner) {
      key.mods |= kAlt;
      out.push_back(key);
    }
    return used + 1;
  }
  if (b < 0x20 || b == 0x7f) {
    out.push_back(control_key(b));
    return 1;
  }
  const std::size_t n = utf8_length(b);
  if (n == 0) {
    out.push_back({KeyCode::kChar, U'\uFFFD', 0});
    return 1;
  }
  if (in.size() < n) {
    // Incomplete: wait for the rest, unless what came already cannot continue.
    for (std::size_t i = 1; i < in.size(); ++i) {
      if ((static_cast<unsigned char>(in[i]) & 0xc0U) != 0x80U) {
        out.push_back({KeyCode::kChar, U'\uFFFD', 0});
        return i;
      }
    }
    if (!final) return 0;
    out.push_back({KeyCode::kChar, U'\uFFFD', 0});
    return in.size();
  }
  if (auto cp = utf8_decode(in.substr(0, n))) {
    out.push_back({KeyCode::kChar, *cp, 0});
    return n;
  }
  // Broken: one replacement up to the byte that cannot continue it, as when it arrives cut.
  out.push_back({KeyCode::kChar, U'\uFFFD', 0});
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(in[i]) & 0xc0U) != 0x80U) return i;
  }
  return 1;
}

void InputDecoder::feed(std::string_view bytes, std::vector<KeyEvent>& out) {
  pending_.append(bytes);
  std::string_view in = pending_;
  while (!in.empty()) {
    const std::size_t used = decode_one(in, false, out);
    if (used == 0) break;
    in.remove_prefix(used);
  }
  pending_.erase(0, pending_.size() - in.size());
}

void InputDecoder::flush(std::vector<KeyEvent>& out) {
  std::string_view in = pending_;
  while (!in.empty()) in.remove_prefix(decode_one(in, true, out));
  pending_.clear();
}

}  // namespace tessaly::tui
