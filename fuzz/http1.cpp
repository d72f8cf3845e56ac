// The HTTP/1.1 request path fed raw bytes: the first byte sets the read size, the rest is what
// the client sends. The connection ends (no hang, every producer done), and what the server
// wrote is a sequence of whole, well-formed responses (lower-case header names, a final
// response per request read), HEAD answers without their bodies, and only an HTTP/1.0
// request's answer left without a length for the close to end.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "check.h"
#include "interface/server/message.h"
#include "server_harness.h"

namespace {

namespace http = boost::beast::http;

struct Sent {
  http::verb method;
  unsigned version;  // 10 for HTTP/1.0, 11 for HTTP/1.1
};

// The requests as the server's own parser reads them, in order, until the first one it could
// not read whole (the server answers that one at most).
std::vector<Sent> requests_sent(std::string_view input) {
  std::vector<Sent> sent;
  for (;;) {
    // Empty lines before a request line are skipped.
    while (input.starts_with("\r\n")) input.remove_prefix(2);
    if (input.empty()) break;
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    // The head first: the parser stops there.
    std::size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
    if (!parser.is_header_done()) {
      sent.push_back({http::verb::unknown, 11});
      break;
    }
    // A request whose head was read is answered as what it is, whatever its body.
    sent.push_back({parser.get().method(), parser.get().version()});
    // A request whose declared body is too large has its head answered, and the server closes
    // without reading the body.
    const auto declared = parser.content_length();
    if (ec || (declared && *declared > tessaly::interface::server::kMaxBodyBytes)) break;
    if (!parser.is_done()) {
      parser.eager(true);
      used += parser.put(boost::asio::buffer(input.data() + used, input.size() - used), ec);
    }
    if (ec || !parser.is_done()) break;
    input.remove_prefix(used);
  }
  return sent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Never the HTTP/2 preface or its beginning: that is the other target's.
  constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  if (kPreface.starts_with(input.substr(0, kPreface.size()))) return 0;
  const auto served = tessaly::fuzz::serve_bytes(input, data[0] % 64 + 1);
  FUZZ_CHECK(served.ended);
  const auto requests = requests_sent(input);

  std::string_view out = served.output;
  std::size_t finals = 0;
  while (!out.empty()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(boost::none);
    const bool head = finals < requests.size() && requests[finals].method == http::verb::head;
    // Only an HTTP/1.0 client gets an answer without a length that the close ends.
    const bool close_ends = finals < requests.size() && requests[finals].version < 11;
    if (head) parser.skip(true);
    boost::system::error_code ec;
    std::size_t used = 0;
    while (!parser.is_done()) {
      if (close_ends && used == out.size() && parser.is_header_done()) {
        parser.put_eof(ec);
        FUZZ_CHECK(!ec);
        break;
      }
      const std::size_t n =
          parser.put(boost::asio::buffer(out.data() + used, out.size() - used), ec);
      FUZZ_CHECK(!ec);  // need_more here is an answer cut short
      FUZZ_CHECK(n > 0);
      used += n;
    }
    const auto& res = parser.get();
    FUZZ_CHECK(res.result_int() >= 100 && res.result_int() <= 599);
    for (const auto& field : res) {
      for (const char c : field.name_string()) {
        FUZZ_CHECK(!std::isupper(static_cast<unsigned char>(c)));
      }
    }
    if (res.result_int() >= 200) ++finals;
    out.remove_prefix(used);
  }
  FUZZ_CHECK(finals <= requests.size());
  return 0;
}
