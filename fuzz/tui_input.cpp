// The console's input decoder fed one byte string cut three ways: whole, byte by byte, and at
// cut points drawn from the input's first bytes. The keys do not depend on the cuts, nothing
// is left pending after a flush, and every character key is a Unicode scalar value.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "check.h"
#include "interface/tui/input.h"

namespace {

using tessaly::tui::InputDecoder;
using tessaly::tui::KeyCode;
using tessaly::tui::KeyEvent;

std::vector<KeyEvent> decode(std::string_view bytes, const std::vector<std::size_t>& sizes) {
  InputDecoder decoder;
  std::vector<KeyEvent> keys;
  std::size_t i = 0;
  for (std::size_t at = 0; at < bytes.size(); ++i) {
    const std::size_t n =
        std::min(bytes.size() - at, sizes.empty() ? bytes.size() : sizes[i % sizes.size()]);
    decoder.feed(bytes.substr(at, n), keys);
    at += n;
  }
  decoder.flush(keys);
  FUZZ_CHECK(!decoder.pending());
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Up to eight piece sizes (1..32 bytes), a zero byte ends them.
  std::vector<std::size_t> sizes;
  std::size_t at = 0;
  while (at < size && at < 8 && data[at] != 0) sizes.push_back(1 + data[at++] % 32);
  if (at < size) ++at;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + at, size - at);

  const auto whole = decode(bytes, {});
  for (const auto& key : whole) {
    if (key.code == KeyCode::kChar) {
      FUZZ_CHECK(key.ch <= 0x10FFFF && (key.ch < 0xD800 || key.ch > 0xDFFF));
    }
    if (key.code == KeyCode::kF) FUZZ_CHECK(key.ch >= 1 && key.ch <= 12);
  }
  FUZZ_CHECK(decode(bytes, {1}) == whole);
  FUZZ_CHECK(decode(bytes, sizes) == whole);
  return 0;
}
