// The TOML configuration: any text either maps onto a record or fails with its framed message;
// an accepted record written back reloads equal, and its text is stable from then on.
#include "config/config.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "common/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tessaly::config::TessalyConfig;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = TessalyConfig::from_toml_str(text);
  if (!config) {
    FUZZ_CHECK(!config.error().message().empty());
    return 0;
  }
  auto written = config->to_toml_pretty();
  if (!written) return 0;  // a 64-bit value beyond TOML's integers
  auto again = TessalyConfig::from_toml_str(*written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *config);
  auto rewritten = again->to_toml_pretty();
  FUZZ_CHECK(rewritten.has_value() && *rewritten == *written);
  return 0;
}
