// The terminal the console draws on: raw mode, the set-up and restore sequences, the size, one
// write per frame, and input bytes with a bounded wait. `Terminal` is the seam the console's loop
// is written against; `PosixTerminal` is the real one on standard input and output.
//
// Not thread-safe: one console drives one terminal from one thread. Frames go out under the
// logger's output lock, so a log line written by another thread never splits a frame; the lines
// still land on the screen between frames, and the terminal tells the console so.
#pragma once

#include <termios.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessaly::tui {

// Alternate screen, then mouse reporting: button, drag, any motion, urxvt and SGR forms.
inline constexpr std::string_view kEnterSequence =
    "\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h";
// Leaves the alternate screen, then turns the mouse forms off in the reverse order.
inline constexpr std::string_view kLeaveSequence =
    "\x1b[?1049l\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l";
inline constexpr std::string_view kShowCursor = "\x1b[?25h";
inline constexpr std::string_view kHideCursor = "\x1b[?25l";
// The most bytes one read of input gives.
inline constexpr std::size_t kInputChunk = 4096;

struct Size {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

class Terminal {
 public:
  virtual ~Terminal() = default;
  virtual Result<void> enable_raw_mode() = 0;
  virtual Result<void> disable_raw_mode() = 0;
  // Writes all of `bytes` at once and flushes.
  virtual Result<void> write(std::string_view bytes) = 0;
  virtual Result<Size> size() = 0;
  // Waits up to `timeout` for input and gives the bytes read (at most `kInputChunk`); empty when
  // none came in time.
  virtual boost::asio::awaitable<Result<std::string>> read_input(
      std::chrono::milliseconds timeout) = 0;
  // True when other output reached the screen since the last call, so that the next frame
  // cannot build on what the last one drew. A terminal nothing else writes to never is.
  virtual bool overwritten() { return false; }
};

// Standard input and output of the process. Raw mode keeps the settings it replaced and puts
// them back on `disable_raw_mode`, at destruction, and from the terminate handler it installs
// while raw mode is on (so an escaping exception does not leave the shell unusable).
class PosixTerminal final : public Terminal {
 public:
  explicit PosixTerminal(boost::asio::any_io_executor executor);
  ~PosixTerminal() override;
  PosixTerminal(const PosixTerminal&) = delete;
  PosixTerminal& operator=(const PosixTerminal&) = delete;

  Result<void> enable_raw_mode() override;
  Result<void> disable_raw_mode() override;
  Result<void> write(std::string_view bytes) override;
  Result<Size> size() override;
  boost::asio::awaitable<Result<std::string>> read_input(
      std::chrono::milliseconds timeout) override;
  // A log line went out since the last call (they share standard output).
  bool overwritten() override;

 private:
  boost::asio::any_io_executor executor_;
  std::optional<termios> saved_;
};

// Raw mode as the console needs it: no echo, no line editing, no signal keys, 8-bit input, reads
// that return whatever has arrived. Output processing stays on, so log lines keep their line
// breaks.
termios raw_settings(const termios& from);

}  // namespace tessaly::tui
