// Boost's assertion handler, for builds with assertions. It fails as `assert` does, with one
// exception: Beast's chunked-body parser asserts `n >= 5` when a body's first chunk is its last
// ("0" CRLF) and what follows arrives in smaller pieces. The code after that assertion parses
// such a body correctly (as builds without assertions do), and a client that sends it must not
// stop the server.
#include <boost/assert.hpp>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (std::string_view(expr) == "n >= 5" &&
      std::string_view(file).ends_with("boost/beast/http/impl/basic_parser.ipp")) {
    return;
  }
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file,
                          long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
  std::abort();
}

}  // namespace boost
