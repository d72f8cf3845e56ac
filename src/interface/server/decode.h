// Request decoding: a JSON body into one of the request records, the history query into its
// record. A failure is a complete plain-text answer (415, 413, 400 or 422); the handler then
// does not run.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "common/json_reader.h"
#include "interface/server/message.h"
#include "interface/server/records.h"

namespace tessaly::interface::server {

// Plain-text rejection answer.
Response rejection(int status, std::string text);

// Whether a content-type value names JSON: application/json or application/<x>+json, any case,
// parameters allowed, printable ASCII and tabs only.
bool is_json_content_type(std::string_view value);

// The content-type and body checks that come before parsing (415, 413, 400).
tl::expected<void, Response> check_json_body(const Request& request);

// Maps a reader error to its 400 or 422 answer.
Response json_rejection(const json::ReadError& error);

template <typename T>
tl::expected<T, Response> decode_json(const Request& request) {
  if (auto checked = check_json_body(request); !checked) return tl::unexpected(checked.error());
  auto value = json::read_detailed<T>(request.body, json::kRequestBody);
  if (!value) return tl::unexpected(json_rejection(value.error()));
  return std::move(*value);
}

// The history query, with the query reader's own messages on failure.
tl::expected<ChatHistoryQuery, std::string> parse_history_query(std::string_view query);
tl::expected<ChatHistoryQuery, Response> decode_history_query(const Request& request);

}  // namespace tessaly::interface::server
