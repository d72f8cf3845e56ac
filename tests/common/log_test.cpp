/*
 * Tests the log module: parsing filter directive strings and deciding which target and level pairs
 * pass, laying out one line with and without ANSI colour, escaping control characters, and the
 * Logger singleton's filtering, output from many threads and its lines-written flag. Events go
 * through the TLOG_* macros into a testing::LogCapture. Its lines() holds each written line with
 * its time. Its events() holds the same lines without the time, so they can be compared as exact
 * text.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/log_capture.h"

namespace tessaly::log {
namespace {

// The table pins the rules. A bare level covers every target, and "name=level" covers targets
// starting with that name. The longer directive wins, so cloud_node at Warn fails under "=error".
// A name with no level passes Trace. Digits map to levels, with 3 as Info, 5 as Trace and 0 as
// off. Level words ignore case, a trailing comma is allowed, and an empty filter passes nothing.
TEST(LogFilter, Directives) {
  struct Case {
    std::string filter;
    std::string target;
    Level level;
    bool passes;
  };
  const Case cases[] = {
      {"info", "tessaly::config", Level::Info, true},
      {"info", "tessaly::config", Level::Debug, false},
      {"debug", "hyper::proto", Level::Debug, true},
      {"tessaly=debug", "tessaly::cloud_node", Level::Debug, true},
      {"tessaly=debug", "rocksdb", Level::Error, false},  // no directive covers it
      {"tessaly", "tessaly::auth", Level::Trace, true},
      {"warn,tessaly::config=debug", "tessaly::config", Level::Debug, true},
      {"warn,tessaly::config=debug", "tessaly::auth", Level::Info, false},
      {"warn,tessaly::config=debug", "tessaly::auth", Level::Warn, true},
      {"tessaly=debug,tessaly::cloud_node=error", "tessaly::cloud_node", Level::Warn, false},
      {"tessaly=debug,tessaly::cloud_node=error", "tessaly::config", Level::Debug, true},
      {"tessaly=off", "tessaly::config", Level::Error, false},
      {"TESSALY::CONFIG=WARN", "tessaly::config", Level::Warn, false},  // targets are exact text
      {"3", "x", Level::Info, true},
      {"3", "x", Level::Debug, false},
      {"0", "x", Level::Error, false},
      {"tessaly=5", "tessaly::x", Level::Trace, true},
      {"Error", "x", Level::Error, true},
      {"error,", "x", Level::Error, true},
      {"", "x", Level::Error, false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    // Every string in the table must parse; ASSERT stops the loop at the first one that does not.
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.target, c.level), c.passes) << c.filter << " / " << c.target;
  }
}

TEST(LogFilter, UnparsableValues) {
  // These are rejected: a second '=', an unknown level word, an empty target, a space in the
  // target and bracketed span syntax.
  for (const char* bad : {"verbose=1=2", "tessaly=loud", "=info", "a b=info", "x[span]=info"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
}

TEST(LogLine, FormatWithAndWithoutColour) {
  // The level is right-aligned to five characters, so "INFO" and "WARN" get an extra space before
  // them while "ERROR" does not.
  EXPECT_EQ(
      format_line("2026-01-05T09:30:00.123456Z", Level::Info, "tessaly::config", "Loaded", false),
      "2026-01-05T09:30:00.123456Z  INFO tessaly::config: Loaded");
  EXPECT_EQ(format_line("T", Level::Error, "t", "m", false), "T ERROR t: m");
  EXPECT_EQ(format_line("T", Level::Warn, "t", "m", false), "T  WARN t: m");
  // The coloured form is the plain one with escape sequences around the time, the level and the
  // target; the message itself is left as it is.
  for (const Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    const std::string time = "2026-01-05T09:30:00.123456Z";
    const std::string coloured = format_line(time, level, "tessaly::auth", "a message", true);
    std::string stripped;
    std::size_t sequences = 0;
    // Each sequence from ESC '[' up to the next 'm' is skipped and counted. At least three are
    // needed: one each for the time, the level and the target.
    for (std::size_t i = 0; i < coloured.size(); ++i) {
      if (coloured[i] == '\x1b' && i + 1 < coloured.size() && coloured[i + 1] == '[') {
        const std::size_t end = coloured.find('m', i);
        ASSERT_NE(end, std::string::npos) << coloured;
        i = end;
        ++sequences;
        continue;
      }
      stripped += coloured[i];
    }
    EXPECT_EQ(stripped, format_line(time, level, "tessaly::auth", "a message", false));
    EXPECT_GE(sequences, 3U) << coloured;
    EXPECT_TRUE(coloured.starts_with("\x1b[2m" + time)) << coloured;  // the time is dimmed
    EXPECT_TRUE(coloured.ends_with(" a message")) << coloured;
  }
}

TEST(LogLine, ControlCharactersStayOnOneLine) {
  // By default \n, \r and \t become backslash escapes, and other control bytes become \x with two
  // uppercase hex digits.
  EXPECT_EQ(escape_controls("a\nb\r\tc\x1b[31m"), "a\\nb\\r\\tc\\x1B[31m");
  testing::LogCapture capture;
  TLOG_INFO("tessaly::config", "value {}", "two\nlines");
  ASSERT_EQ(capture.lines().size(), 1U);
  EXPECT_EQ(capture.events()[0], "INFO tessaly::config: value two\\nlines");
}

TEST(LogLine, OperatorTextKeepsOnlyItsLineFeeds) {
  const std::string text = "first\n\tsecond\r\n\x1b[31mthird\x7f\n";
  // Only a bare line feed is kept. The \r before "\n" is still escaped, as are tab, ESC and DEL.
  EXPECT_EQ(escape_controls(text, Lines::kKeepLineFeeds),
            "first\n\\tsecond\\r\n\\x1B[31mthird\\x7F\n");
  EXPECT_EQ(escape_controls(text), "first\\n\\tsecond\\r\\n\\x1B[31mthird\\x7F\\n");

  testing::LogCapture capture;
  // Line feeds in the arguments are kept while \x07 is escaped. The whole event still counts as
  // one entry in lines().
  TLOG_WARN_LINES("tessaly::config", "in {}: {}— end", "a\nb", "framed\n\x07line\n");
  TLOG_WARN("tessaly::config", "in {}", "a\nb");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2U);
  // One event, written whole: the time and level open its first line only.
  const std::string first = lines[0].substr(lines[0].find(' '));
  EXPECT_EQ(first, "  WARN tessaly::config: in a\nb: framed\n\\x07line\n— end");
  EXPECT_EQ(capture.events()[1], "WARN tessaly::config: in a\\nb");
}

TEST(Logger, FiltersAndNeverTearsLines) {
  // Only "tessaly" targets pass at Debug, so "other" at Info is dropped. Then 8 threads each log
  // 200 lines, and every event must arrive whole with its own prefix.
  testing::LogCapture capture(*Filter::parse("tessaly=debug"));
  TLOG_DEBUG("tessaly::auth", "shown");
  TLOG_INFO("other", "hidden");
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) TLOG_INFO("tessaly::x", "thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1U + 8 * 200);
  EXPECT_EQ(events[0], "DEBUG tessaly::auth: shown");
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_TRUE(events[i].starts_with("INFO tessaly::x: thread ")) << events[i];
  }
}

TEST(Logger, TellsWhetherALineWentOutSinceItWasLastAsked) {
  testing::LogCapture capture;
  auto& logger = Logger::instance();
  (void)logger.take_lines_written();  // whatever the tests before wrote
  // A raw frame is counted in lines(), making three with "one" and "two", but it does not set the
  // flag.
  ASSERT_TRUE(logger.write_raw("a frame"));
  TLOG_DEBUG("tessaly::x", "filtered out");
  EXPECT_FALSE(logger.take_lines_written());  // frames and dropped events leave the screen be
  TLOG_INFO("tessaly::x", "one");
  TLOG_INFO("tessaly::x", "two");
  EXPECT_TRUE(logger.take_lines_written());
  EXPECT_FALSE(logger.take_lines_written());  // asking clears it
  EXPECT_EQ(capture.lines().size(), 3U);
}

}  // namespace
}  // namespace tessaly::log
