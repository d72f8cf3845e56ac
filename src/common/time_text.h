// UTC time stamps and their RFC 3339 text.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessaly {

// A UTC time as whole seconds since 1970-01-01T00:00:00Z and the nanoseconds within that
// second. Two parts, because one 64-bit nanosecond count reaches only the years 1678 to 2261,
// and stored records may carry any time from year 1 to 9999.
class Timestamp {
 public:
  constexpr Timestamp() = default;  // 1970-01-01T00:00:00Z

  // The time `since_epoch` after 1970-01-01T00:00:00Z; parts finer than a nanosecond are dropped.
  template <std::integral Rep, class Period>
  constexpr explicit Timestamp(std::chrono::duration<Rep, Period> since_epoch) {
    const auto whole = std::chrono::floor<std::chrono::seconds>(since_epoch);
    seconds_ = whole.count();
    nanos_ = static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - whole).count());
  }
  // Any time point of the system clock converts, as time points of finer durations do.
  template <class Duration>
  constexpr Timestamp(std::chrono::sys_time<Duration> t)  // NOLINT: implicit
      : Timestamp(t.time_since_epoch()) {}

  // Seconds since 1970-01-01T00:00:00Z, rounded down.
  constexpr std::int64_t unix_seconds() const { return seconds_; }
  // 0 to 999,999,999.
  constexpr std::int32_t subsec_nanos() const { return nanos_; }

  template <std::integral Rep, class Period>
  constexpr Timestamp& operator+=(std::chrono::duration<Rep, Period> d) {
    const Timestamp step(d);
    seconds_ += step.seconds_;
    nanos_ += step.nanos_;
    if (nanos_ >= kNanosPerSecond) {
      nanos_ -= kNanosPerSecond;
      ++seconds_;
    }
    return *this;
  }
  template <std::signed_integral Rep, class Period>
  constexpr Timestamp& operator-=(std::chrono::duration<Rep, Period> d) {
    return *this += -d;
  }
  template <std::integral Rep, class Period>
  friend constexpr Timestamp operator+(Timestamp t, std::chrono::duration<Rep, Period> d) {
    return t += d;
  }
  template <std::signed_integral Rep, class Period>
  friend constexpr Timestamp operator-(Timestamp t, std::chrono::duration<Rep, Period> d) {
    return t -= d;
  }

  // clang-tidy 14 takes the 0 that a defaulted <=> compares with for a null pointer.
  // NOLINTNEXTLINE(modernize-use-nullptr)
  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;

 private:
  static constexpr std::int32_t kNanosPerSecond = 1'000'000'000;
  std::int64_t seconds_ = 0;  // compared first: the order is the order in time
  std::int32_t nanos_ = 0;
};

Timestamp now_utc();

// "2026-01-05T09:30:00Z": the fraction has 0, 3, 6 or 9 digits, the fewest that hold it exactly.
// Exact for the years 1 to 9999; a time outside them has no four-digit year and does not read
// back.
std::string format_rfc3339(Timestamp t);
// Same, ending in "+00:00" instead of "Z".
std::string format_rfc3339_offset(Timestamp t);
// Log form: always six fractional digits, "Z".
std::string format_log_time(Timestamp t);

// RFC 3339 with any offset, converted to UTC. Fractions beyond nanoseconds are truncated; a leap
// second reads as the last nanosecond of its minute. The UTC time must lie within the years 1 to
// 9999, the times the writer puts in four-digit years.
Result<Timestamp> parse_rfc3339(std::string_view s);

// The RFC 3339 text, for test output.
std::ostream& operator<<(std::ostream& os, const Timestamp& t);

}  // namespace tessaly
