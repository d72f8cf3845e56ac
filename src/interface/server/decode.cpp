/*
 * Validates and decodes request inputs for handlers, turning each problem into a plain-text
 * rejection with an HTTP status. check_json_body first requires an application/json or "+json"
 * media type (415), then a fully buffered body within kMaxBodyBytes (413, or 400 when reading
 * failed). json_rejection maps a JSON read error to 422 for data mismatches and to 400 otherwise.
 * decode_history_query parses the query string through parse_history_query and reports its message
 * with 400. The private helpers scan strings with an index, passed by reference, that each one
 * advances.
 */
#include "interface/server/decode.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "common/utf8.h"

namespace tessaly::interface::server {

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// These are the token characters of HTTP (RFC 9110): letters, digits and these symbols. Explicit
// ASCII ranges keep the test independent of locale.
bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Lower-cases ASCII only; every other byte passes through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

void skip_blanks(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

// Advances i past a run of token characters and returns that run, which may be empty. Callers
// treat an empty token as a syntax error.
std::string_view take_token(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size() && is_token_char(s[i])) ++i;
  return s.substr(start, i - start);
}

// "name=value" parameters after the subtype; values are tokens or quoted strings.
bool valid_parameters(std::string_view s, std::size_t i) {
  // Each round consumes one "; name=value", with blanks allowed around ';' but not around '='. A
  // trailing ';' alone is accepted, while "; charset" without '=' fails.
  for (;;) {
    skip_blanks(s, i);
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    ++i;
    skip_blanks(s, i);
    if (i == s.size()) return true;
    if (take_token(s, i).empty()) return false;
    if (i == s.size() || s[i] != '=') return false;
    ++i;
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        // A backslash skips the next character, so an escaped quote does not close the string. If
        // the backslash comes last, i passes the end and the check below fails.
        if (s[i] == '\\') ++i;
        ++i;
      }
      if (i >= s.size()) return false;
      ++i;
    } else if (take_token(s, i).empty()) {
      return false;
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, "%XX" a byte (a malformed escape stays as written), then
// lossy UTF-8.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // For "a%2Bb+c%zz" the result is "a+b c%zz": the escape gives '+', the '+' gives a blank, and
    // the malformed escape is copied as written.
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Escapes can produce bytes that are not UTF-8; the lossy decoder replaces those.
  return utf8::is_valid(out) ? out : utf8::decode_lossy(out);
}

// The integer parser's rules and messages: an optional "+", then decimal digits only.
tl::expected<std::uint64_t, std::string> parse_u64(std::string_view s) {
  if (s.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = s;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return tl::unexpected(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return tl::unexpected(std::string("invalid digit found in string"));
    const auto d = static_cast<std::uint64_t>(c - '0');
    // value*10+d fits exactly when value <= (UINT64_MAX-d)/10. The scan continues after an
    // overflow, so a later non-digit still reports "invalid digit" rather than "too large".
    if (value > (UINT64_MAX - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return tl::unexpected(std::string("number too large to fit in target type"));
  return value;
}

}  // namespace

Response rejection(int status, std::string text) {
  return text_response(status, std::string(kPlainText), std::move(text));
}

bool is_json_content_type(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // A control byte other than tab, DEL, or any non-ASCII byte makes the value invalid.
    if (c != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  std::size_t i = 0;
  skip_blanks(value, i);
  const std::string_view type = take_token(value, i);
  // The '/' must follow the type directly, so "application /json" is rejected.
  // "Application/Vnd.Api+JSON; charset=utf-8" is accepted.
  if (type.empty() || i == value.size() || value[i] != '/') return false;
  ++i;
  const std::string_view subtype = take_token(value, i);
  if (subtype.empty() || !valid_parameters(value, i)) return false;
  return iequals(type, "application") &&
         (iequals(subtype, "json") || ends_with_ci(subtype, "+json"));
}

tl::expected<void, Response> check_json_body(const Request& request) {
  const std::string* content_type = request.header("content-type");
  // The content type is checked before the body, so a wrong type gets 415 even when the body is
  // oversized.
  if (content_type == nullptr || !is_json_content_type(*content_type)) {
    return tl::unexpected(rejection(415, "Expected request with `Content-Type: application/json`"));
  }
  switch (request.body_state) {
    case BodyState::kComplete:
      break;
    case BodyState::kTooLarge:
    case BodyState::kUnread:
      // An unread body is left unread only when its declared length is already too large.
      return tl::unexpected(
          rejection(413, "Failed to buffer the request body: length limit exceeded"));
    case BodyState::kFailed:
      return tl::unexpected(
          rejection(400, fmt::format("Failed to buffer the request body: {}", request.body_error)));
  }
  // A body read to completion can still exceed the limit; that case also gets 413.
  if (request.body.size() > kMaxBodyBytes) {
    return tl::unexpected(
        rejection(413, "Failed to buffer the request body: length limit exceeded"));
  }
  return {};
}

Response json_rejection(const json::ReadError& error) {
  if (error.kind == json::ErrorKind::kData) {
    return rejection(422,
                     fmt::format("Failed to deserialize the JSON body into the target type: {}",
                                 error.text_with_path()));
  }
  return rejection(
      400, fmt::format("Failed to parse the request body as JSON: {}", error.text_with_path()));
}

tl::expected<ChatHistoryQuery, std::string> parse_history_query(std::string_view query) {
  ChatHistoryQuery out;
  bool have_session = false;
  bool have_limit = false;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // Empty pieces from "&&" or a trailing '&' are skipped. Names are form-decoded before
    // comparing, and unknown names are ignored. A name without '=' gets an empty value, so a bare
    // "limit" fails as an empty integer.
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      const std::string name = form_decode(piece.substr(0, eq));
      const std::string value =
          eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
      if (name == "session_id") {
        if (have_session) return tl::unexpected(std::string("duplicate field `session_id`"));
        have_session = true;
        out.session_id = value;
      } else if (name == "limit") {
        if (have_limit) return tl::unexpected(std::string("duplicate field `limit`"));
        have_limit = true;
        auto limit = parse_u64(value);
        if (!limit) return tl::unexpected(std::move(limit).error());
        out.limit = *limit;
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // Only session_id is required; without a limit field, out.limit keeps whatever ChatHistoryQuery
  // gives it.
  if (!have_session) return tl::unexpected(std::string("missing field `session_id`"));
  return out;
}

tl::expected<ChatHistoryQuery, Response> decode_history_query(const Request& request) {
  auto query = parse_history_query(request.query());
  if (!query) {
    return tl::unexpected(
        rejection(400, fmt::format("Failed to deserialize query string: {}", query.error())));
  }
  return std::move(*query);
}

}  // namespace tessaly::interface::server
