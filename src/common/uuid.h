// Identifiers: UUID version 4 text, hyphenated, lower case.
#pragma once

#include <string>

namespace tessaly {

// A random id from OpenSSL's cryptographic generator, so that no id tells anything of the next.
// Each thread draws the bytes of many ids at once and keeps them where a forked child cannot
// reuse them. Ends the process if the generator fails rather than hand out a guessable id.
std::string new_uuid_v4();

}  // namespace tessaly
