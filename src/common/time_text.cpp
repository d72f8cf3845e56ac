/*
 * Turns Timestamp values into RFC 3339 text and reads such text back. format_with splits the
 * seconds into a day count and a time of day, turns the day into a civil date with
 * civil_from_days, writes the fields by hand for years 0 to 9999 (and through fmt outside them),
 * then appends the fraction and the zone text. The three public writers differ only in fraction
 * width and zone. parse_rfc3339 checks the fixed-width date and time with digits_at, reads an
 * optional fraction and a required Z or ±hh:mm zone, and rejects a UTC result outside
 * kEarliest..kLatest.
 */
#include "common/time_text.h"

#include <fmt/format.h>

#include <ostream>

namespace tessaly {
namespace {

using namespace std::chrono;

constexpr std::int64_t kSecondsPerDay = 86'400;

// The readable range: what a four-digit year holds, in UTC.
constexpr sys_seconds kEarliest = sys_days{year{1} / January / 1};
// The last second of 9999-12-31: 86,399 seconds after that day begins.
constexpr sys_seconds kLatest = sys_days{year{9999} / December / 31} + seconds{kSecondsPerDay - 1};

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's civil_from_days), in
// 64 bits so that no time stamp wraps the year.
constexpr Civil civil_from_days(std::int64_t z) {
  // Recounts days from 0000-03-01, so each 400-year era of 146,097 days begins in March and a leap
  // day falls at the end of its year.
  z += 719'468;
  // Floor division, so negative counts fall into the earlier era instead of rounding toward zero.
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  const unsigned yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Traced for day 0: z 719,468, era 4, doe 135,080, yoe 369, doy 306, mp 10, d 1, m 1, year 369 +
  // 1,600 + 1 = 1970. January and February count toward the next year, hence the added 1.
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Writes `value` as exactly `width` decimal digits ending at `end`; returns the new end.
char* put_digits(char* end, std::uint64_t value, int width) {
  // Fills right to left; digits above `width` are dropped, and smaller values are zero-padded.
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return end;
}

std::string format_with(Timestamp t, int digits, std::string_view zone) {
  const std::int64_t secs = t.unix_seconds();
  std::int64_t day = secs / kSecondsPerDay;
  std::int64_t in_day = secs % kSecondsPerDay;
  // C++ `%` truncates toward zero: secs -1 gives day 0 and in_day -1, corrected to day -1 and
  // 86,399, that is 1969-12-31T23:59:59.
  if (in_day < 0) {
    in_day += kSecondsPerDay;
    --day;
  }
  const Civil date = civil_from_days(day);
  const std::int32_t nanos = t.subsec_nanos();
  if (digits < 0) {
    // The fewest exact digits: 5,000,000 ns gives 3 digits, 5,000 ns gives 6, 5 ns gives 9.
    digits = nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
  }
  std::string out;
  // The 19 characters of "YYYY-MM-DDTHH:MM:SS" are filled from the end; other years, negative ones
  // included, go through fmt.
  if (date.year >= 0 && date.year <= 9999) {
    // Every time a log line or record carries: digits by hand, once per message of an answer.
    char text[19];
    char* end = text + sizeof text;
    end = put_digits(end, static_cast<std::uint64_t>(in_day % 60), 2);
    *--end = ':';
    end = put_digits(end, static_cast<std::uint64_t>(in_day / 60 % 60), 2);
    *--end = ':';
    end = put_digits(end, static_cast<std::uint64_t>(in_day / 3'600), 2);
    *--end = 'T';
    end = put_digits(end, date.day, 2);
    *--end = '-';
    end = put_digits(end, date.month, 2);
    *--end = '-';
    put_digits(end, static_cast<std::uint64_t>(date.year), 4);
    out.assign(text, sizeof text);
  } else {
    out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day,
                      in_day / 3'600, in_day / 60 % 60, in_day % 60);
  }
  if (digits > 0) {
    char fraction[10];
    // E.g. 123,000,000 ns at 3 digits gives 123, written as ".123".
    const std::uint64_t scaled = static_cast<std::uint64_t>(nanos) / (digits == 3   ? 1'000'000
                                                                      : digits == 6 ? 1'000
                                                                                    : 1);
    put_digits(fraction + 1 + digits, scaled, digits);
    fraction[0] = '.';
    out.append(fraction, static_cast<std::size_t>(digits) + 1);
  }
  out += zone;
  return out;
}

bool digits_at(std::string_view s, std::size_t pos, std::size_t n, int& value) {
  // On failure `value` may already hold some digits; callers then reject the whole text.
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Timestamp now_utc() { return Timestamp{system_clock::now()}; }

std::string format_rfc3339(Timestamp t) { return format_with(t, -1, "Z"); }
std::string format_rfc3339_offset(Timestamp t) { return format_with(t, -1, "+00:00"); }
std::string format_log_time(Timestamp t) { return format_with(t, 6, "Z"); }

Result<Timestamp> parse_rfc3339(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  const auto bad = [&] { return fail(fmt::format("invalid RFC 3339 time: {}", s)); };
  // Short-circuiting keeps every index below 19 unread until the length check has passed. A 'T',
  // 't' or space may separate date and time.
  if (!digits_at(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits_at(s, 5, 2, mo) ||
      s[7] != '-' || !digits_at(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits_at(s, 11, 2, h) || s[13] != ':' || !digits_at(s, 14, 2, mi) || s[16] != ':' ||
      !digits_at(s, 17, 2, sec)) {
    return bad();
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // ok() rejects dates such as 2023-02-29; 60 seconds is kept for a leap second.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth add nothing once `scale` reaches 0, so extra precision is truncated;
      // ".5" gives 500,000,000 ns.
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  // A time with no zone at all is rejected.
  if (pos >= s.size()) return bad();
  minutes offset{0};
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    if (!digits_at(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits_at(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // "-05:30" gives -330 minutes; subtracting it below adds 5h30 to reach UTC.
    offset = minutes{(oh * 60 + om) * (s[pos] == '-' ? -1 : 1)};
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // A leap second is read as the last nanosecond of its minute.
  if (sec == 60) {
    sec = 59;
    nanos = 999'999'999;
  }
  // An offset can carry a time in year 1 or 9999 across the edge of what the writer can write.
  const sys_seconds whole = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - offset;
  if (whole < kEarliest || whole > kLatest) return bad();
  return Timestamp{whole} + nanoseconds{nanos};
}

std::ostream& operator<<(std::ostream& os, const Timestamp& t) { return os << format_rfc3339(t); }

}  // namespace tessaly
