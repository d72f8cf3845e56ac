// Decodes the bytes a terminal sends into key events: characters (UTF-8), control keys, the
// CSI and SS3 forms of arrows, Home/End, Page Up/Down, Insert/Delete, F1-F12 and Back Tab with
// their modifiers, Alt as an ESC prefix. Mouse reports (X10, SGR, urxvt), focus reports and
// paste markers are consumed and give no event. A sequence split across reads is kept until
// the rest arrives. Not thread-safe; one decoder per input stream.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::tui {

enum class KeyCode : std::uint8_t {
  kChar,
  kEnter,
  kTab,
  kBackTab,
  kBackspace,
  kDelete,
  kInsert,
  kEsc,
  kLeft,
  kRight,
  kUp,
  kDown,
  kHome,
  kEnd,
  kPageUp,
  kPageDown,
  kF,
};

enum Modifier : std::uint8_t { kShift = 1, kAlt = 2, kControl = 4 };

struct KeyEvent {
  KeyCode code = KeyCode::kChar;
  char32_t ch = 0;        // kChar: the character; kF: the number
  std::uint8_t mods = 0;  // Modifier bits
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
  friend void PrintTo(const KeyEvent& k, std::ostream* os) {
    *os << "{code " << static_cast<int>(k.code) << ", ch " << static_cast<unsigned>(k.ch)
        << ", mods " << static_cast<int>(k.mods) << "}";
  }
};

class InputDecoder {
 public:
  // Appends the keys that `bytes` completes to `out`.
  void feed(std::string_view bytes, std::vector<KeyEvent>& out);
  std::vector<KeyEvent> feed(std::string_view bytes) {
    std::vector<KeyEvent> out;
    feed(bytes, out);
    return out;
  }
  // No more bytes came for a while: what is pending is what it is (a lone ESC is the Esc key).
  void flush(std::vector<KeyEvent>& out);
  bool pending() const { return !pending_.empty(); }
  bool pending_escape() const { return pending_ == "\x1b"; }

 private:
  // Decodes one event at the front of `in`; the bytes used, or 0 when `in` is incomplete.
  std::size_t decode_one(std::string_view in, bool final, std::vector<KeyEvent>& out);

  std::string pending_;
};

}  // namespace tessaly::tui
