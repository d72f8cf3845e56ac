// Identifiers: UUID version 4 text, hyphenated, lower case.
#pragma once

#include <string>

namespace tessaly {

std::string new_uuid_v4();

}  // namespace tessaly
