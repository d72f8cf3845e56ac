/*
 * Drives the POSIX terminal for the console. It switches stdin into raw mode and back, writes
 * output through the logger, reads the window size, and waits for input with a timeout on an asio
 * executor. While raw mode is on, a process-wide `Emergency` record holds the saved settings. A
 * terminate handler uses that record to restore the settings and write `kLeaveSequence` and
 * `kShowCursor` before chaining to the previous handler. `enable_raw_mode` arms that handler, and
 * `disable_raw_mode` (also run by the destructor) disarms it.
 */
#include "interface/tui/terminal.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <exception>

#include "common/log.h"

namespace tessaly::tui {
namespace asio = boost::asio;

namespace {

// Appends the `strerror` text of `err` to `what`.
Error system_error(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)));
}

// What the terminate handler needs to put the terminal back. A terminate handler can reach
// nothing else, so this one record of the process stands outside every object; only raw mode
// writes it, and only while it is on.
struct Emergency {
  std::atomic<bool> armed{false};
  termios saved{};
  std::terminate_handler previous = nullptr;
};
Emergency& emergency() {
  // A function-local static, built on first use and reachable from the terminate handler.
  static Emergency e;
  return e;
}

[[noreturn]] void restore_and_terminate() {
  auto& e = emergency();
  // `exchange(false)` lets the restore run at most once and skips it when raw mode is off.
  if (e.armed.exchange(false)) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &e.saved);
    std::string bytes(kLeaveSequence);
    bytes += kShowCursor;
    [[maybe_unused]] auto n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
  }
  if (e.previous != nullptr) e.previous();
  // Aborts if there is no previous handler or it returns.
  std::abort();
}

}  // namespace

termios raw_settings(const termios& from) {
  termios t = from;
  // Turns off input translation (CR to NL), break and parity handling, flow control, echo, line
  // editing and signal keys. Ctrl+C then arrives as a byte instead of raising SIGINT.
  t.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  // With VMIN 1 and VTIME 0, a blocking read returns as soon as one byte is available.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  return t;
}

PosixTerminal::PosixTerminal(asio::any_io_executor executor) : executor_(std::move(executor)) {}

PosixTerminal::~PosixTerminal() { (void)disable_raw_mode(); }

Result<void> PosixTerminal::enable_raw_mode() {
  // A second call while raw mode is on does nothing.
  if (saved_) return {};
  termios current{};
  if (::tcgetattr(STDIN_FILENO, &current) != 0) {
    return fail(system_error("Failed to enable raw mode", errno));
  }
  const termios raw = raw_settings(current);
  auto& e = emergency();
  // The saved settings are stored before the switch, but the handler is armed only after
  // `tcsetattr` succeeds.
  e.saved = current;
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
    return fail(system_error("Failed to enable raw mode", errno));
  }
  saved_ = current;
  e.previous = std::set_terminate(restore_and_terminate);
  // Armed after the handler is installed, so an armed record always has the previous handler
  // saved.
  e.armed = true;
  return {};
}

Result<void> PosixTerminal::disable_raw_mode() {
  if (!saved_) return {};
  const termios saved = *saved_;
  // Cleared before `tcsetattr` so that a failed restore isn't tried again by the destructor.
  saved_.reset();
  auto& e = emergency();
  // The previous terminate handler is put back only if this object's handler was still armed.
  if (e.armed.exchange(false)) std::set_terminate(e.previous);
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved) != 0) {
    return fail(system_error("Failed to disable raw mode", errno));
  }
  return {};
}

Result<void> PosixTerminal::write(std::string_view bytes) {
  // Empty output never reaches the logger.
  if (bytes.empty()) return {};
  auto written = log::Logger::instance().write_raw(bytes);
  if (!written) return fail(std::move(written).error());
  return {};
}

// Passes on the logger's `take_lines_written`.
bool PosixTerminal::overwritten() { return log::Logger::instance().take_lines_written(); }

Result<Size> PosixTerminal::size() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) {
    return fail(system_error("Failed to read the terminal size", errno));
  }
  // Columns give the width and rows the height.
  return Size{ws.ws_col, ws.ws_row};
}

asio::awaitable<Result<std::string>> PosixTerminal::read_input(std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  // Waits on the context so that a cancelled run stops here at once; the descriptor is borrowed
  // and handed back, never closed.
  asio::posix::stream_descriptor input(executor_, STDIN_FILENO);
  struct Release {
    asio::posix::stream_descriptor& d;
    // The guard's destructor releases the descriptor on every exit, including exceptions, so stdin
    // is never closed.
    ~Release() { d.release(); }
  } release{input};
  asio::steady_timer timer(executor_, timeout);
  auto ready = input.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
  auto expired = timer.async_wait(asio::use_awaitable);
  std::optional<Error> failed;
  std::size_t which = 0;
  try {
    // Races readiness against the timer: index 0 means input is ready, index 1 means the timeout
    // expired.
    which = (co_await (std::move(ready) || std::move(expired))).index();
  } catch (const boost::system::system_error& e) {
    // A cancelled run unwinds from here; any other failure is the console's error.
    if (e.code() == asio::error::operation_aborted) throw;
    failed = Error(fmt::format("Failed to wait for input: {}", e.code().message()));
  }
  if (failed) co_return fail(std::move(*failed));
  // A timeout yields an empty string, not an error.
  if (which == 1) co_return std::string();
  std::array<char, kInputChunk> chunk{};
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n > 0) co_return std::string(chunk.data(), static_cast<std::size_t>(n));
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    // Readiness that turns out to have no bytes also yields an empty string.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) co_return std::string();
    // A read of 0 bytes means stdin has closed, which is reported as an error.
    if (n == 0) co_return fail(Error("Failed to read input: end of input"));
    co_return fail(system_error("Failed to read input", errno));
  }
}

}  // namespace tessaly::tui
