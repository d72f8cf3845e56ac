// Logging: one line per event on standard output, "TIME LEVEL target: message", filtered per
// target by the directives of TESSALY_LOG_FILTER. Thread-safe: each line is written whole under
// one lock, which the console shares for its frames.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessaly::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The directive list of TESSALY_LOG_FILTER: `level`, `target`, or `target=level`, comma-separated.
// An event passes when the most specific directive whose target prefixes the event's target
// allows its level; an event no directive covers is dropped.
class Filter {
 public:
  static Filter info_for_all();
  static Filter nothing();
  static Result<Filter> parse(std::string_view text);

  bool enabled(std::string_view target, Level level) const;
  // The most verbose level any directive allows: a quick reject for everything beyond it.
  Level max_level() const { return max_level_; }

 private:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  Level level_for(std::string_view target) const;

  std::vector<Directive> directives_;  // most specific first
  Level max_level_ = Level::Off;
};

// How a message's control characters are written. Values from outside (bodies, prompts, peer
// names, model answers) are escaped whole so that every event stays one line; only a text the
// operator wrote himself, such as a parse error framing his own configuration file, may keep its
// line feeds, every other control character still escaped.
enum class Lines : std::uint8_t { kOne, kKeepLineFeeds };

// Receives each finished event, newline included.
using Sink = std::function<void(std::string_view line)>;

class Logger {
 public:
  // The one process-wide logger.
  static Logger& instance();

  void install(Filter filter, bool color);
  // Replaces standard output as the destination; an empty sink restores it. For tests.
  void set_sink(Sink sink);

  bool enabled(std::string_view target, Level level) const {
    if (static_cast<std::uint8_t>(level) > max_level_.load(std::memory_order_relaxed)) {
      return false;
    }
    return enabled_slow(target, level);
  }
  void write(Level level, std::string_view target, std::string_view message,
             Lines lines = Lines::kOne);
  // Writes bytes as they are, in one piece under the output lock (console frames); fails when
  // standard output does.
  Result<void> write_raw(std::string_view bytes);
  // True when a log line went out since the last call: a console's screen no longer shows what
  // its frames drew there.
  bool take_lines_written();

 private:
  Logger();
  bool enabled_slow(std::string_view target, Level level) const;
  // The errno of a failed write, 0 on success.
  int emit(std::string_view bytes, bool line);

  std::atomic<std::uint8_t> max_level_;
  mutable std::shared_mutex filter_mutex_;
  Filter filter_;
  bool color_ = true;
  mutable std::map<std::string, Level, std::less<>> cache_;  // target -> allowed level
  std::mutex out_mutex_;
  Sink sink_;
  bool lines_written_ = false;  // under out_mutex_
};

// Formats one event as the logger writes it, without the final newline.
std::string format_line(std::string_view time_text, Level level, std::string_view target,
                        std::string_view message, bool color, Lines lines = Lines::kOne);
// Writes control characters as escapes (a line feed as \n, ESC as \x1B) so that a message stays
// on one line; with `Lines::kKeepLineFeeds` the line feeds stay as they are.
std::string escape_controls(std::string_view text, Lines lines = Lines::kOne);

// Reads NO_COLOR and TESSALY_LOG_FILTER and installs the filter, reporting a bad filter on
// standard error as the program's start-up requires.
void install_from_environment();

}  // namespace tessaly::log

#define TLOG_AT_LINES(lvl, lines, target, ...)                            \
  do {                                                                    \
    auto& tlog_logger_ = ::tessaly::log::Logger::instance();              \
    if (tlog_logger_.enabled(target, lvl)) {                              \
      tlog_logger_.write(lvl, target, ::fmt::format(__VA_ARGS__), lines); \
    }                                                                     \
  } while (false)
#define TLOG_AT(lvl, target, ...) \
  TLOG_AT_LINES(lvl, ::tessaly::log::Lines::kOne, target, __VA_ARGS__)

#define TLOG_ERROR(target, ...) TLOG_AT(::tessaly::log::Level::Error, target, __VA_ARGS__)
#define TLOG_WARN(target, ...) TLOG_AT(::tessaly::log::Level::Warn, target, __VA_ARGS__)
#define TLOG_INFO(target, ...) TLOG_AT(::tessaly::log::Level::Info, target, __VA_ARGS__)
#define TLOG_DEBUG(target, ...) TLOG_AT(::tessaly::log::Level::Debug, target, __VA_ARGS__)
// A warning whose message keeps its line feeds: only for text the operator wrote; escape any
// other value that goes into it with `escape_controls` first.
#define TLOG_WARN_LINES(target, ...)                                                        \
  TLOG_AT_LINES(::tessaly::log::Level::Warn, ::tessaly::log::Lines::kKeepLineFeeds, target, \
                __VA_ARGS__)
