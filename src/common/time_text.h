// UTC time stamps and their RFC 3339 text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessaly {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

Timestamp now_utc();

// "2026-01-05T09:30:00Z": the fraction has 0, 3, 6 or 9 digits, the fewest that hold it exactly.
std::string format_rfc3339(Timestamp t);
// Same, ending in "+00:00" instead of "Z".
std::string format_rfc3339_offset(Timestamp t);
// Log form: always six fractional digits, "Z".
std::string format_log_time(Timestamp t);

// RFC 3339 with any offset, converted to UTC. Fractions beyond nanoseconds are truncated.
Result<Timestamp> parse_rfc3339(std::string_view s);

}  // namespace tessaly
