// Plain output of the commands. Standard output is line-buffered; a write to standard error
// flushes it first so the two streams keep their order on one terminal.
#pragma once

#include <cstdio>
#include <string_view>

namespace tessaly::cli {

inline void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

inline void print_err(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tessaly::cli
