/*
 * Locates the single write-ahead log in a store directory and damages it in place, either by
 * inverting one byte or by cutting bytes off its end.
 */
#include "support/store_log.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace tessaly::testing {

std::filesystem::path store_log_file(const std::filesystem::path& dir) {
  std::filesystem::path found;
  std::error_code ec;
  // The error_code overload turns a missing or unreadable directory into an empty loop, and so
  // into an empty path.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".log") continue;
    // A second ".log" file makes the choice ambiguous, so nothing is returned.
    if (!found.empty()) return {};
    found = entry.path();
  }
  return found;
}

bool flip_byte_in_store_log(const std::filesystem::path& dir, std::string_view needle) {
  const auto log = store_log_file(dir);
  if (log.empty()) return false;
  std::string bytes;
  {
    std::ifstream in(log, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const auto at = bytes.find(needle);
  if (at == std::string::npos) return false;
  // Inverting every bit of the needle's first byte means the needle no longer matches there.
  bytes[at] = static_cast<char>(~bytes[at]);
  std::ofstream out(log, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Success depends on the stream still being good after the flush.
  return static_cast<bool>(out.flush());
}

bool cut_store_log(const std::filesystem::path& dir, std::size_t bytes) {
  const auto log = store_log_file(dir);
  std::error_code ec;
  if (log.empty()) return false;
  const auto size = std::filesystem::file_size(log, ec);
  // A cut that would remove the whole file or more is refused, so at least one byte always
  // remains.
  if (ec || size <= bytes) return false;
  std::filesystem::resize_file(log, size - bytes, ec);
  return !ec;
}

}  // namespace tessaly::testing
