// RFC 3339 time text: every accepted time re-parses to the same instant from each written form
// ("Z", "+00:00", and the log form to its microsecond), and a written form is fixed under
// another read and write.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "common/time_text.h"
#include "common/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaly;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = parse_rfc3339(text);
  if (!t) {
    // The message quotes the text.
    if (utf8::is_valid(text)) FUZZ_CHECK(utf8::is_valid(t.error().message()));
    return 0;
  }
  FUZZ_CHECK(t->subsec_nanos() >= 0 && t->subsec_nanos() < 1'000'000'000);
  const std::string z = format_rfc3339(*t);
  auto from_z = parse_rfc3339(z);
  FUZZ_CHECK(from_z.has_value() && *from_z == *t);
  FUZZ_CHECK(format_rfc3339(*from_z) == z);
  auto from_offset = parse_rfc3339(format_rfc3339_offset(*t));
  FUZZ_CHECK(from_offset.has_value() && *from_offset == *t);
  auto from_log = parse_rfc3339(format_log_time(*t));
  const Timestamp micros = Timestamp(std::chrono::seconds(t->unix_seconds()) +
                                     std::chrono::microseconds(t->subsec_nanos() / 1000));
  FUZZ_CHECK(from_log.has_value() && *from_log == micros);
  return 0;
}
