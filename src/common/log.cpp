/*
 * Implements the logger declared in log.h. A Filter parsed from comma-separated directives decides
 * by target and level, and the Logger singleton caches each target's allowed level behind a shared
 * mutex. install_from_environment builds the filter and color choice and passes them to install,
 * which clears that cache and resets the atomic maximum used by the inline quick reject. write and
 * write_raw both end in emit, so log lines and console frames are each written whole under the
 * same output lock, to a test sink or straight to standard output.
 */
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/time_text.h"
#include "common/utf8.h"

namespace tessaly::log {
namespace {

constexpr std::string_view kLevelNames[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

std::optional<Level> parse_level(std::string_view text) {
  // A single digit 0-5 maps straight to the Level of that value, e.g. "4" gives Debug.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
    return static_cast<Level>(text[0] - '0');
  }
  // Names match case-insensitively by lowering ASCII A-Z (adding 32), so "WARN" and "Warn" both
  // give Warn; an entry's index here is its Level value.
  constexpr std::string_view lower[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (std::size_t i = 0; i < std::size(lower); ++i) {
    if (text.size() != lower[i].size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < text.size() && same; ++k) {
      const char c = text[k] >= 'A' && text[k] <= 'Z' ? static_cast<char>(text[k] + 32) : text[k];
      same = c == lower[i][k];
    }
    if (same) return static_cast<Level>(i);
  }
  return std::nullopt;
}

bool is_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':' || c == '-' || c == '.';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

constexpr std::string_view level_color(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    default:
      return "\x1b[35m";
  }
}

}  // namespace

Filter Filter::info_for_all() {
  Filter f;
  f.directives_.push_back({"", Level::Info});
  f.max_level_ = Level::Info;
  return f;
}

Filter Filter::nothing() { return Filter{}; }

Result<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t start = 0;
  // `<=` lets the item after the last comma, or the whole text when there is none, be read; start
  // passes the size only after it. Empty items, as in "a,,b" or a trailing comma, are skipped.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    Directive d{"", Level::Trace};
    const std::size_t eq = item.find('=');
    // Without '=', an item that reads as a level applies to every target (empty target); anything
    // else is a target allowed up to Trace, e.g. "net".
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        d.level = *level;
      } else {
        d.target = std::string(item);
      }
    } else {
      d.target = std::string(item.substr(0, eq));
      const std::string_view level_text = item.substr(eq + 1);
      // Rejects "=info" and "a=b=c".
      if (d.target.empty() || level_text.find('=') != std::string_view::npos) {
        return fail("invalid filter directive");
      }
      const auto level = parse_level(level_text);
      if (!level) {
        return fail(fmt::format(
            "invalid level `{}`: expected one of off, error, warn, info, debug, trace, or 0-5",
            level_text));
      }
      d.level = *level;
    }
    for (const char c : d.target) {
      if (!is_target_char(c)) return fail("invalid filter directive");
    }
    // A later directive for the same target replaces an earlier one.
    std::erase_if(f.directives_, [&](const Directive& o) { return o.target == d.target; });
    f.directives_.push_back(std::move(d));
  }
  // Longest target first, so level_for's first prefix match is the most specific: with
  // "tessaly=warn,tessaly::net=debug", target "tessaly::net::peer" meets "tessaly::net" first and
  // gets Debug. The empty target sorts last and matches anything.
  std::stable_sort(
      f.directives_.begin(), f.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  for (const auto& d : f.directives_) {
    if (d.level > f.max_level_) f.max_level_ = d.level;
  }
  return f;
}

Level Filter::level_for(std::string_view target) const {
  for (const auto& d : directives_) {
    // A plain string prefix: "net" also covers "network".
    if (target.starts_with(d.target)) return d.level;
  }
  return Level::Off;
}

bool Filter::enabled(std::string_view target, Level level) const {
  return level != Level::Off && level <= level_for(target);
}

Logger& Logger::instance() {
  static Logger logger;
  return logger;
}

Logger::Logger()
    : max_level_(static_cast<std::uint8_t>(Level::Info)), filter_(Filter::info_for_all()) {}

void Logger::install(Filter filter, bool color) {
  std::unique_lock lock(filter_mutex_);
  filter_ = std::move(filter);
  color_ = color;
  // Cached levels came from the old filter and must go before any new lookup; max_level_ is
  // updated under the same lock.
  cache_.clear();
  max_level_.store(static_cast<std::uint8_t>(filter_.max_level()), std::memory_order_relaxed);
}

void Logger::set_sink(Sink sink) {
  std::lock_guard lock(out_mutex_);
  sink_ = std::move(sink);
}

bool Logger::enabled_slow(std::string_view target, Level level) const {
  {
    // A hit needs only the shared lock. On a miss the exclusive lock is taken and levels are tried
    // from Trace down to Error; the first one enabled is cached for the target. If two threads
    // miss together, both compute and emplace keeps the first entry.
    std::shared_lock lock(filter_mutex_);
    if (auto it = cache_.find(target); it != cache_.end()) return level <= it->second;
  }
  std::unique_lock lock(filter_mutex_);
  Level allowed = Level::Off;
  for (auto l = static_cast<int>(Level::Trace); l > 0; --l) {
    if (filter_.enabled(target, static_cast<Level>(l))) {
      allowed = static_cast<Level>(l);
      break;
    }
  }
  cache_.emplace(std::string(target), allowed);
  return level != Level::Off && level <= allowed;
}

std::string escape_controls(std::string_view text, Lines lines) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable; DEL and other controls are
    // escaped, e.g. ESC becomes "\x1B".
    if ((u >= 0x20 && u != 0x7F) || (c == '\n' && lines == Lines::kKeepLineFeeds)) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02X}", u);
    }
  }
  return out;
}

std::string format_line(std::string_view time_text, Level level, std::string_view target,
                        std::string_view message, bool color, Lines lines) {
  const std::string_view name = kLevelNames[static_cast<std::size_t>(level)];
  const std::string escaped = escape_controls(message, lines);
  // {:>5} right-aligns the level name so columns line up ("INFO" becomes " INFO"). With color,
  // time and target are dimmed and each part is reset.
  if (!color) return fmt::format("{} {:>5} {}: {}", time_text, name, target, escaped);
  return fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}", time_text,
                     level_color(level), name, target, escaped);
}

void Logger::write(Level level, std::string_view target, std::string_view message, Lines lines) {
  bool color = true;
  {
    // install may change color_ at the same time, so it is read under the filter lock.
    std::shared_lock lock(filter_mutex_);
    color = color_;
  }
  std::string line = format_line(format_log_time(now_utc()), level, target, message, color, lines);
  line += '\n';
  (void)emit(line, true);  // a log line that cannot be written has nowhere else to go
}

Result<void> Logger::write_raw(std::string_view bytes) {
  if (const int err = emit(bytes, false); err != 0) {
    return fail(fmt::format("Failed to write to standard output: {}", std::strerror(err)));
  }
  return {};
}

bool Logger::take_lines_written() {
  std::lock_guard lock(out_mutex_);
  return std::exchange(lines_written_, false);
}

int Logger::emit(std::string_view bytes, bool line) {
  std::lock_guard lock(out_mutex_);
  // Only log lines set this, not raw frames, so take_lines_written tells a console that a log line
  // went over its frame.
  if (line) lines_written_ = true;
  if (sink_) {
    sink_(bytes);
    return 0;
  }
  // ::write bypasses the stdio buffer, so anything still buffered is flushed first.
  std::fflush(stdout);  // plain output written before this line goes first
  // Partial writes loop on the rest; EINTR is retried, and a write of zero bytes is reported as
  // EIO so the loop cannot spin.
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void install_from_environment() {
  const char* no_color = std::getenv("NO_COLOR");
  // Color stays on when NO_COLOR is unset, empty or not valid UTF-8; any other value turns it off.
  const bool color = no_color == nullptr || *no_color == '\0' || !utf8::is_valid(no_color);
  const char* raw = std::getenv("TESSALY_LOG_FILTER");
  Filter filter = Filter::info_for_all();
  if (raw != nullptr) {
    const std::string_view text(raw);
    if (!utf8::is_valid(text)) {
      std::fprintf(
          stderr, "Ignoring `TESSALY_LOG_FILTER`: environment variable was not valid unicode: %s\n",
          utf8::debug_quoted(text).c_str());
    } else if (auto parsed = Filter::parse(text)) {
      filter = std::move(*parsed);
    } else {
      std::fprintf(stderr, "Ignoring `TESSALY_LOG_FILTER=%s`: %s\n",
                   utf8::debug_quoted(text).c_str(), parsed.error().message().c_str());
      // A filter that fails to parse logs nothing, whereas a value that is not valid UTF-8 keeps
      // the default Info for all.
      filter = Filter::nothing();
    }
  }
  Logger::instance().install(std::move(filter), color);
}

}  // namespace tessaly::log
