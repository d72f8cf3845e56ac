// HTTP status codes as the node writes them: the standard reason phrase of a code and the
// "503 Service Unavailable" form used in errors and log lines. Shared by the HTTP client and the
// HTTP server, so both speak the same phrases.
//
// Thread-safety: pure functions over a constant table.
#pragma once

#include <string>
#include <string_view>

namespace tessaly::http_status {

// The standard reason phrase of a status code; empty when the code has none.
std::string_view reason_phrase(int status);

// "503 Service Unavailable"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(int status);

}  // namespace tessaly::http_status
