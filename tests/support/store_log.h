// Damages the write-ahead log that a closed store directory left behind, for recovery tests.
// Writes that were never flushed to tables live only in that log.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessaly::testing {

// The one write-ahead log ("*.log") of the store directory `dir`, or an empty path when there is
// none or more than one.
std::filesystem::path store_log_file(const std::filesystem::path& dir);
// Inverts the first byte of the first occurrence of `needle` in that log; false when there is no
// single log or it does not hold `needle`.
bool flip_byte_in_store_log(const std::filesystem::path& dir, std::string_view needle);
// Cuts the last `bytes` bytes off that log, as a crash in the middle of a write does; false when
// there is no single log or it is not longer than `bytes`.
bool cut_store_log(const std::filesystem::path& dir, std::size_t bytes);

}  // namespace tessaly::testing
