// Identifiers: UUID version 4 text, hyphenated, lower case.
#pragma once

#include <string>

namespace tessaly {

// A random id. Each thread draws from its own pseudo-random generator, seeded once from the
// system's random source, so a call makes no system call: the ids are unique, not secret, and
// must never serve as credentials.
std::string new_uuid_v4();

}  // namespace tessaly
