// What the route handlers share.
#include <nlohmann/json.hpp>

#include "interface/server/handlers.h"

namespace tessaly::interface::server {

Response json_answer(const nlohmann::json& value) {
  return json_response(200, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace tessaly::interface::server
