/*
 * Implements the request and answer helpers. It turns an absolute-form target into origin form and
 * splits a target into path and query at its first "?". Header lookup is a linear search by exact,
 * case-sensitive name, so callers pass lower-case names. It also builds answers with a whole body.
 */
#include "interface/server/message.h"

#include <utility>

namespace tessaly::interface::server {

std::string origin_form(std::string_view target) {
  const auto mark = target.find("://");
  if (mark == std::string_view::npos || mark == 0) return std::string(target);
  // A scheme: a letter, then letters, digits, "+", "-" or ".".
  for (std::size_t i = 0; i < mark; ++i) {
    const char c = target[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
      return std::string(target);
    }
  }
  const std::string_view rest = target.substr(mark + 3);
  const auto path = rest.find_first_of("/?");
  if (path == std::string_view::npos) return "/";
  std::string out;
  if (rest[path] == '?') out = "/";
  out.append(rest.substr(path));
  return out;
}

std::string_view Request::path() const {
  const std::string_view t(target);
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  const std::string_view t(target);
  const auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

// Returns only the first match, so later duplicates are never seen. The pointer aims into
// `headers` and lasts only while that vector is unchanged.
const std::string* Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

const std::string* Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

// Replaces the value of the first header with exactly this name and keeps its place. Any later
// duplicates stay as they are. With no match, the header is appended.
void Response::set_header(std::string name, std::string value) {
  for (auto& h : headers) {
    if (h.name == name) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

Response text_response(int status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.push_back({"content-type", std::move(content_type)});
  r.body = std::move(body);
  return r;
}

Response json_response(int status, std::string compact_json) {
  return text_response(status, "application/json", std::move(compact_json));
}

}  // namespace tessaly::interface::server
