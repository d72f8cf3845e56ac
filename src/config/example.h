// The example configuration file: a commented TOML text showing every section with its
// built-in values. Read back by `TessalyConfig::from_toml_str`, it gives exactly
// `TessalyConfig::defaults()`.
#pragma once

#include <string_view>

namespace tessaly::config {

// UTF-8 without a byte-order mark; every line, the last included, ends with a line feed.
extern const std::string_view EXAMPLE_CONFIG;  // NOLINT(readability-identifier-naming)

}  // namespace tessaly::config
