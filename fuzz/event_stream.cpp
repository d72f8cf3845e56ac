// The streamed-answer parser fed one body cut three ways: whole, byte by byte, and at cut points
// drawn from the input's first bytes. The items do not depend on the cuts, every token is valid
// UTF-8, and Done, when it comes, is the last item.
#include "cloud_node/event_stream.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "common/utf8.h"

namespace {

using tessaly::cloud_node::EventStreamParser;
using tessaly::cloud_node::StreamToken;

struct Outcome {
  std::vector<StreamToken> items;
  std::optional<std::string> unreadable;
};

void drain(EventStreamParser& parser, Outcome& out) {
  while (auto item = parser.next()) {
    FUZZ_CHECK(out.items.empty() || !out.items.back().is_done());
    FUZZ_CHECK(item->is_done() || tessaly::utf8::is_valid(item->text));
    out.items.push_back(std::move(*item));
  }
}

Outcome parse(std::string_view body, const std::vector<std::size_t>& sizes) {
  EventStreamParser parser;
  Outcome out;
  std::size_t i = 0;
  for (std::size_t at = 0; at < body.size(); ++i) {
    const std::size_t n =
        std::min(body.size() - at, sizes.empty() ? body.size() : sizes[i % sizes.size()]);
    parser.feed(body.substr(at, n));
    drain(parser, out);
    at += n;
  }
  drain(parser, out);
  if (parser.ended()) {
    FUZZ_CHECK(!out.items.empty() && out.items.back().is_done());
    parser.feed("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"x\"}}]}\n");
    FUZZ_CHECK(!parser.next().has_value());
  }
  out.unreadable = parser.unreadable_only();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Up to eight piece sizes (1..32 bytes), a zero byte ends them.
  std::vector<std::size_t> sizes;
  std::size_t at = 0;
  while (at < size && at < 8 && data[at] != 0) sizes.push_back(data[at++] % 32 + 1);
  if (at < size) ++at;
  const std::string_view body(reinterpret_cast<const char*>(data) + at, size - at);

  const Outcome whole = parse(body, {});
  const Outcome bytes = parse(body, {1});
  FUZZ_CHECK(bytes.items == whole.items);
  FUZZ_CHECK(bytes.unreadable == whole.unreadable);
  if (!sizes.empty()) {
    const Outcome cut = parse(body, sizes);
    FUZZ_CHECK(cut.items == whole.items);
    FUZZ_CHECK(cut.unreadable == whole.unreadable);
  }
  return 0;
}
