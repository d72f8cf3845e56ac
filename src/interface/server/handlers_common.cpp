// What the route handlers share.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "interface/server/handlers.h"

namespace tessaly::interface::server {

// Always status 200; invalid UTF-8 is replaced, so dumping never throws on bad text.
Response json_answer(const nlohmann::json& value) {
  return json_response(200, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Present text is debug-quoted inside Some(...).
std::string debug_option(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", utf8::debug_quoted(*value)) : std::string("None");
}

}  // namespace tessaly::interface::server
