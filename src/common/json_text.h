// Writing JSON text: invalid UTF-8 in a string becomes U+FFFD instead of an exception, so a
// record with odd bytes is still written whole.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tessaly::json {

template <typename Json>
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

template <typename Json>
std::string pretty(const Json& value, int indent = 2) {
  return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tessaly::json
