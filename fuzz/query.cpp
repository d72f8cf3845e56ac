// The history query decoder: any query either decodes or fails with a message; a decoded
// session id is valid UTF-8, and the record written back as a query decodes equal.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "common/utf8.h"
#include "interface/server/decode.h"

namespace {

std::string percent_encode(std::string_view s) {
  std::string out;
  for (const char c : s) out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaly::interface::server;
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  auto decoded = parse_history_query(query);
  Request request;
  request.method = "GET";
  request.target = "/chat/history?" + std::string(query);
  auto answered = decode_history_query(request);
  FUZZ_CHECK(decoded.has_value() == answered.has_value());
  if (!decoded) {
    FUZZ_CHECK(answered.error().status == 400);
    FUZZ_CHECK(tessaly::utf8::is_valid(std::get<std::string>(answered.error().body)));
    return 0;
  }
  FUZZ_CHECK(tessaly::utf8::is_valid(decoded->session_id));
  FUZZ_CHECK(answered->session_id == decoded->session_id && answered->limit == decoded->limit);
  auto again = parse_history_query(
      fmt::format("limit={}&session_id={}", decoded->limit, percent_encode(decoded->session_id)));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->session_id == decoded->session_id && again->limit == decoded->limit);
  return 0;
}
