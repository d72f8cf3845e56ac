// Writing the example configuration on first start.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace tessaly::cli {

// Creates `path` holding `text`, readable by its owner only (it is where secrets go). Never
// replaces or follows anything already at `path`, a dangling link included. The error is the
// operating system's text.
Result<void> write_new_file(const std::filesystem::path& path, std::string_view text);

}  // namespace tessaly::cli
