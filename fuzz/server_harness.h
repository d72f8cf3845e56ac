// The HTTP server's request path driven with raw bytes and no sockets: one connection over a
// memory stream, against the production routes plus a JSON echo, a query echo and an event
// stream, with API keys required. The client's bytes all arrive (in reads of `read_size`), and
// its input ends once the server has nothing left to do. With TESSALY_FUZZ_DUMP set, the
// server's output goes to standard error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaly::fuzz {

// The key that the routes behind the API-key check accept.
inline constexpr std::string_view kApiKey = "fuzz-key";

struct Served {
  std::string output;  // everything the server wrote
  bool ended = false;  // the connection and every producer it started finished
};

Served serve_bytes(std::string_view input, std::size_t read_size);

}  // namespace tessaly::fuzz
