#include "common/time_text.h"

#include <fmt/format.h>

namespace tessaly {
namespace {

using namespace std::chrono;

std::string format_with(Timestamp t, int digits, std::string_view zone) {
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(t - day)};
  const auto nanos = (t - floor<seconds>(t)).count();
  if (digits < 0) {
    digits = nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
  }
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (digits == 3) out += fmt::format(".{:03}", nanos / 1'000'000);
  if (digits == 6) out += fmt::format(".{:06}", nanos / 1'000);
  if (digits == 9) out += fmt::format(".{:09}", nanos);
  out += zone;
  return out;
}

bool digits_at(std::string_view s, std::size_t pos, std::size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Timestamp now_utc() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string format_rfc3339(Timestamp t) { return format_with(t, -1, "Z"); }
std::string format_rfc3339_offset(Timestamp t) { return format_with(t, -1, "+00:00"); }
std::string format_log_time(Timestamp t) { return format_with(t, 6, "Z"); }

Result<Timestamp> parse_rfc3339(std::string_view s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  const auto bad = [&] { return fail(fmt::format("invalid RFC 3339 time: {}", s)); };
  if (!digits_at(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits_at(s, 5, 2, mo) ||
      s[7] != '-' || !digits_at(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits_at(s, 11, 2, h) || s[13] != ':' || !digits_at(s, 14, 2, mi) || s[16] != ':' ||
      !digits_at(s, 17, 2, sec)) {
    return bad();
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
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
    offset = minutes{(oh * 60 + om) * (s[pos] == '-' ? -1 : 1)};
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // A leap second is read as the last second of its minute.
  if (sec == 60) {
    sec = 59;
    nanos = 999'999'999;
  }
  // Only times that a nanosecond count can hold (years 1678 to 2261, roughly) are readable.
  const sys_seconds whole = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - offset;
  if (whole.time_since_epoch() < ceil<seconds>(Timestamp::min().time_since_epoch()) ||
      whole.time_since_epoch() >= floor<seconds>(Timestamp::max().time_since_epoch())) {
    return bad();
  }
  return Timestamp{whole.time_since_epoch()} + nanoseconds{nanos};
}

}  // namespace tessaly
