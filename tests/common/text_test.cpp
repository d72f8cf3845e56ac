/*
 * Tests for the common text helpers: UTF-8 checking, cutting, lossy decoding, debug quoting and
 * lower-casing; RFC 3339 and log-time formatting and parsing; Timestamp arithmetic; version-4 UUID
 * text; and Error reports. Most tests are tables of cases run in a loop, with the input streamed
 * into each expectation so that a failure names its row. The `at` helper builds timestamps field
 * by field, and `is_v4_text` checks UUID shape for the three UUID tests. The fork test needs a
 * POSIX system for pipe, fork, poll and waitpid.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <csignal>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/time_text.h"
#include "common/utf8.h"
#include "common/uuid.h"

namespace tessaly {
namespace {

using namespace std::chrono;

TEST(Utf8, Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xFF", false},
  };
  // The bytes are streamed after the check so that a failing row prints its input.
  for (const auto& c : cases) EXPECT_EQ(utf8::is_valid(c.bytes), c.valid) << c.bytes;
}

// cut keeps the longest prefix no longer than the budget that still ends on a character boundary.
// In the last row, "qv_" takes 3 bytes and each following character takes 3, so 3 + 3 + 3 = 9 fits
// a budget of 10 while a third character would need 12.
TEST(Utf8, CutAtCharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t budget;
    std::string expected;
  };
  const Case cases[] = {
      {"hello", 10, "hello"},
      {"hello", 3, "hel"},
      {"hello", 0, ""},
      {"ab\xC3\xA9", 3, "ab"},  // budget ends inside é
      {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
      {"\xF0\x9F\x98\x80x", 3, ""},  // inside a four-byte character
      {"qv_\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC", 10, "qv_\xE2\x82\xAC\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::cut(c.text, c.budget), c.expected) << c.text;
}

// A sequence that is only cut short becomes a single replacement, while bytes that can never begin
// a valid sequence are each replaced on their own, as the overlong and surrogate rows show.
TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // r is what each replaced span turns into.
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"ok", "ok"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // one truncated sequence: one replacement
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xC0\xAF", r + r},          // overlong: each byte on its own
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"\xF0\x9F\x98", r},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::decode_lossy(c.bytes), c.expected);
}

TEST(Utf8, DebugQuoted) {
  EXPECT_EQ(utf8::debug_quoted("verbose=1=2"), "\"verbose=1=2\"");
  EXPECT_EQ(utf8::debug_quoted("a\"b\\c\nd\x01"), "\"a\\\"b\\\\c\\nd\\u{1}\"");
  // Bytes that are not valid UTF-8 are escaped one by one as \x with two upper-case hex digits,
  // while valid characters stay as they are.
  EXPECT_EQ(utf8::debug_quoted("caf\xC3\xA9\xFF\xE2\x82"), "\"caf\xC3\xA9\\xFF\\xE2\\x82\"");
  // Beyond ASCII, what is not shown as itself is escaped: C1 controls, format characters,
  // separators and non-ASCII spaces, combining marks; letters and symbols stay.
  EXPECT_EQ(utf8::debug_quoted("\xC2\xBF"
                               "a\xC2\x85"
                               "b\xC2\xA0"
                               "c\xE2\x80\x8B"
                               "d\xE2\x80\xA8"
                               "e\xCC\x81"
                               "\xC3\x80\xE2\x82\xAC\xF0\x9F\x98\x80"),
            "\"\xC2\xBF"
            "a\\u{85}b\\u{a0}c\\u{200b}d\\u{2028}e\\u{301}\xC3\x80\xE2\x82\xAC\xF0\x9F\x98\x80\"");
}

// Built from whole seconds, so that times beyond a 64-bit nanosecond count can be written down.
Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns) {
  return Timestamp{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s}} +
         nanoseconds{ns};
}

// RFC 3339 text uses 3, 6 or 9 fraction digits, the fewest that hold the nanoseconds exactly, and
// none at zero: 120'000'000 needs 3 digits and 1'000 needs 6. Log time always has 6 digits and
// truncates, so 123'456'789 becomes .123456 and 1 becomes .000000.
TEST(TimeText, FractionRule) {
  struct Case {
    std::int64_t ns;
    std::string rfc3339;
    std::string log;
  };
  const Case cases[] = {
      {0, "2026-01-05T09:30:00Z", "2026-01-05T09:30:00.000000Z"},
      {120'000'000, "2026-01-05T09:30:00.120Z", "2026-01-05T09:30:00.120000Z"},
      {123'456'000, "2026-01-05T09:30:00.123456Z", "2026-01-05T09:30:00.123456Z"},
      {123'456'789, "2026-01-05T09:30:00.123456789Z", "2026-01-05T09:30:00.123456Z"},
      {1'000, "2026-01-05T09:30:00.000001Z", "2026-01-05T09:30:00.000001Z"},
      {1, "2026-01-05T09:30:00.000000001Z", "2026-01-05T09:30:00.000000Z"},
  };
  for (const auto& c : cases) {
    const Timestamp t = at(2026, 1, 5, 9, 30, 0, c.ns);
    EXPECT_EQ(format_rfc3339(t), c.rfc3339);
    EXPECT_EQ(format_log_time(t), c.log);
  }
  // The offset form writes +00:00 where the plain form writes Z.
  EXPECT_EQ(format_rfc3339_offset(at(2026, 1, 5, 9, 30, 0, 0)), "2026-01-05T09:30:00+00:00");
}

// Every time from year 1 to 9999 is written and read back exactly, with the seconds and
// nanoseconds that name it.
TEST(TimeText, WholeRangeRoundTrips) {
  struct Case {
    std::string text;
    std::int64_t unix_seconds;
    std::int32_t nanos;
  };
  // The 1677 and 2262 rows lie just past the ends of what a signed 64-bit nanosecond count covers.
  // The 1969 row shows the seconds rounding down to -1 while the nanoseconds stay positive.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", -62'135'596'800, 0},
      {"0001-01-01T00:00:00.000000001Z", -62'135'596'800, 1},
      {"0004-02-29T12:00:00Z", -62'035'848'000, 0},
      {"1600-02-29T23:59:59.999Z", -11'670'912'001, 999'000'000},
      {"1677-09-21T00:12:43.145224191Z", -9'223'372'037, 145'224'191},
      {"1969-12-31T23:59:59.999999999Z", -1, 999'999'999},
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2262-04-11T23:47:16.854775808Z", 9'223'372'036, 854'775'808},
      {"9999-12-31T23:59:59.999999999Z", 253'402'300'799, 999'999'999},
  };
  for (const auto& c : cases) {
    // Built from whole seconds first, so the large values never pass through a single nanosecond
    // count.
    const Timestamp t = Timestamp{seconds{c.unix_seconds}} + nanoseconds{c.nanos};
    EXPECT_EQ(t.unix_seconds(), c.unix_seconds) << c.text;
    EXPECT_EQ(t.subsec_nanos(), c.nanos) << c.text;
    EXPECT_EQ(format_rfc3339(t), c.text);
    auto parsed = parse_rfc3339(c.text);
    // ASSERT ends the test when parsing fails, so *parsed below is only read after a success.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, t) << c.text;
  }
}

// Offsets are subtracted to reach UTC. For example, 11:30+02:00 gives 09:30Z, and 23:00-10:30
// gives 09:30 on the next day. Lower-case t and z are accepted, digits beyond the ninth are
// dropped, and second 60 is clamped to the last nanosecond of second 59.
TEST(TimeText, ParseConvertsOffsetsToUtc) {
  struct Case {
    std::string text;
    Timestamp expected;
  };
  const Case cases[] = {
      {"2026-01-05T09:30:00Z", at(2026, 1, 5, 9, 30, 0, 0)},
      {"2026-01-05t09:30:00.5z", at(2026, 1, 5, 9, 30, 0, 500'000'000)},
      {"2026-01-05T11:30:00+02:00", at(2026, 1, 5, 9, 30, 0, 0)},
      {"2026-01-04T23:00:00-10:30", at(2026, 1, 5, 9, 30, 0, 0)},
      {"2026-01-05T09:30:00.1234567891Z", at(2026, 1, 5, 9, 30, 0, 123'456'789)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0, 0)},
      {"2016-12-31T23:59:60.5Z", at(2016, 12, 31, 23, 59, 59, 999'999'999)},
      // offsets that stay within years 1 to 9999 once converted
      {"0001-01-01T01:00:00+01:00", at(1, 1, 1, 0, 0, 0, 0)},
      {"0000-12-31T23:00:00-01:00", at(1, 1, 1, 0, 0, 0, 0)},
      {"9999-12-31T22:59:59.999999999-01:00", at(9999, 12, 31, 23, 59, 59, 999'999'999)},
      {"9999-12-31T23:59:60Z", at(9999, 12, 31, 23, 59, 59, 999'999'999)},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
  // Each rejected input fails with a message that ends with the input itself. These rows cover a
  // missing time or offset, month 13, 29 February in a non-leap year, hour 24, an empty fraction,
  // an offset without a colon, trailing text and a five-digit year.
  for (const char* bad :
       {"", "2026-01-05", "2026-01-05T09:30:00", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
        "1900-02-29T00:00:00Z", "2026-01-05T24:00:00Z", "2026-01-05T09:30:00.Z",
        "2026-01-05T09:30:00+0200", "2026-01-05T09:30:00Zjunk", "+10000-01-01T00:00:00Z",
        // in UTC before year 1 or after 9999
        "0000-01-01T00:00:00Z", "0000-12-31T23:59:59.999999999Z", "0001-01-01T00:59:59+01:00",
        "9999-12-31T23:00:00-01:00"}) {
    auto parsed = parse_rfc3339(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(), std::string("invalid RFC 3339 time: ") + bad);
  }
}

// A Timestamp holds whole seconds and nanoseconds kept between 0 and 999'999'999. For example,
// -1'500'000'000 ns is stored as -2 s plus 500'000'000 ns, and 1 s plus 1'999'999'999 ns carries
// into 2 s plus 999'999'999 ns.
TEST(TimeText, ArithmeticCarriesIntoTheSeconds) {
  struct Case {
    const char* what;
    Timestamp got;
    std::int64_t unix_seconds;
    std::int32_t nanos;
  };
  const Case cases[] = {
      {"carry", Timestamp{seconds{1}} + nanoseconds{1'999'999'999}, 2, 999'999'999},
      {"exact carry", Timestamp{nanoseconds{999'999'999}} + nanoseconds{1}, 1, 0},
      {"below the epoch", Timestamp{} - nanoseconds{1}, -1, 999'999'999},
      {"negative duration", Timestamp{nanoseconds{-1'500'000'000}}, -2, 500'000'000},
      {"coarse duration", Timestamp{} + days{1} - milliseconds{1}, 86'399, 999'000'000},
      {"from the clock's time points",
       Timestamp{sys_time<nanoseconds>{nanoseconds{1'767'225'600'123'456'789}}}, 1'767'225'600,
       123'456'789},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.unix_seconds(), c.unix_seconds) << c.what;
    EXPECT_EQ(c.got.subsec_nanos(), c.nanos) << c.what;
  }
  // Ordering looks at the seconds first and the nanoseconds second, including before the epoch.
  EXPECT_LT(at(1969, 12, 31, 23, 59, 59, 999'999'999), Timestamp{});
  EXPECT_LT(at(1, 1, 1, 0, 0, 0, 0), at(1, 1, 1, 0, 0, 0, 1));
  EXPECT_LT(at(2026, 1, 1, 0, 0, 0, 999'999'999), at(2026, 1, 1, 0, 0, 1, 0));
}

// Hyphenated lower-case hexadecimal in groups of 8, 4, 4, 4 and 12, version 4, variant 10xx.
::testing::AssertionResult is_v4_text(const std::string& id) {
  if (id.size() != 36U) return ::testing::AssertionFailure() << id << " is not 36 characters";
  for (std::size_t i = 0; i < id.size(); ++i) {
    // The hyphens fall after the groups of 8, 4, 4 and 4: positions 8, 13, 18 and 23.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    // The character is cast to unsigned char because the <cctype> calls need a non-negative value.
    const auto c = static_cast<unsigned char>(id[i]);
    if (hyphen ? c != '-' : (!std::isxdigit(c) || std::isupper(c))) {
      return ::testing::AssertionFailure() << id << ": character " << i;
    }
  }
  // Position 14 is the first digit of the third group, which holds the version.
  if (id[14] != '4') return ::testing::AssertionFailure() << id << ": not version 4";
  // A variant of 10xx puts the top two bits of that hex digit at 1 and 0, which leaves only 8, 9,
  // a or b.
  if (std::string("89ab").find(id[19]) == std::string::npos) {
    return ::testing::AssertionFailure() << id << ": wrong variant";
  }
  return ::testing::AssertionSuccess();
}

TEST(Uuid, Version4Text) {
  const std::string a = new_uuid_v4();
  const std::string b = new_uuid_v4();
  EXPECT_TRUE(is_v4_text(a));
  EXPECT_TRUE(is_v4_text(b));
  EXPECT_NE(a, b);
}

TEST(Uuid, ThreadsDrawDistinctIds) {
  // Each thread has a generator of its own: seeded alike, they would repeat each other.
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // Each thread appends only to its own vector, and drawn is never resized afterwards, so the
  // captured references stay valid without a lock.
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (auto& ids : drawn) {
    threads.emplace_back([&ids] {
      for (int i = 0; i < kEach; ++i) ids.push_back(new_uuid_v4());
    });
  }
  // All threads are joined before the vectors are read.
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& ids : drawn) {
    for (const auto& id : ids) {
      EXPECT_TRUE(is_v4_text(id));
      all.insert(id);
    }
  }
  // The set reaches 4 × 500 = 2000 entries only if no id was drawn twice.
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
}

TEST(Uuid, AForkedChildDrawsOtherIdsThanItsParent) {
  // A generator whose state the child inherits hands both processes the same ids.
  constexpr int kEach = 8;
  constexpr std::size_t kLength = 36;
  (void)new_uuid_v4();
  std::array<int, 2> pipe_fds{};
  ASSERT_EQ(::pipe(pipe_fds.data()), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string ids;
    for (int i = 0; i < kEach; ++i) ids += new_uuid_v4();
    // The ids are sent in a single write, and the exit status records whether every byte went out.
    const bool sent =
        ::write(pipe_fds[1], ids.data(), ids.size()) == static_cast<ssize_t>(ids.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::set<std::string> parent;
  for (int i = 0; i < kEach; ++i) parent.insert(new_uuid_v4());
  std::string received;
  std::array<char, 512> buf{};
  pollfd readable{pipe_fds[0], POLLIN, 0};
  // The loop collects 8 × 36 = 288 bytes, and each wait is capped at 10 seconds so a stuck child
  // cannot hang the test.
  while (received.size() < kEach * kLength && ::poll(&readable, 1, 10'000) > 0) {
    const ssize_t n = ::read(pipe_fds[0], buf.data(), buf.size());
    if (n <= 0) break;
    received.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  // A short read means the child may still be running, so it is killed before waitpid blocks on
  // it.
  if (received.size() < kEach * kLength) ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(received.size(), kEach * kLength);
  for (std::size_t at = 0; at < received.size(); at += kLength) {
    const std::string id = received.substr(at, kLength);
    EXPECT_TRUE(is_v4_text(id));
    // The test passes only when none of the child's ids appears among the parent's ids.
    EXPECT_FALSE(parent.contains(id)) << id;
  }
}

}  // namespace
}  // namespace tessaly

namespace tessaly {
namespace {

// message() is the outermost context. report() adds "Caused by:" followed by each inner cause on
// its own line, indented by four spaces, from the nearest cause to the deepest.
TEST(Error, ReportListsCausesNearestFirst) {
  EXPECT_EQ(Error("plain").report(), "plain");
  Error e = Error("disk full").context("Failed to open memory database").context("start failed");
  EXPECT_EQ(e.message(), "start failed");
  EXPECT_EQ(e.report(),
            "start failed\n\nCaused by:\n    Failed to open memory database\n    disk full");
}

}  // namespace
}  // namespace tessaly

namespace tessaly {
namespace {

// The rows show full Unicode case mapping: one code point may become two, and sigma is lowered the
// same way wherever it stands in the word.
TEST(Utf8, FullUnicodeLowerCase) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"Coding", "coding"},
      {"\xC3\x89"
       "CRIRE",
       "\xC3\xA9"
       "crire"},                                                 // É
      {"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86"},  // ΣΟΦ, no final-sigma rule
      {"\xC4\xB0", "i\xCC\x87"},                                 // İ becomes two code points
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::lower_case(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tessaly
