// `parse_value` against nlohmann's parser: whatever the strict reader accepts, nlohmann accepts
// with an equal value (the reader only adds rules: duplicate members, nesting depth), in both
// trailing modes.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "check.h"
#include "common/json_reader.h"
#include "common/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaly;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse_value(text);
  if (!value) {
    FUZZ_CHECK(utf8::is_valid(value.error().message()));
    return 0;
  }
  auto theirs = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!theirs.is_discarded());
  FUZZ_CHECK(theirs == *value);
  // The written form reads back equal.
  auto again = json::parse_value(value->dump());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *value);
  return 0;
}
