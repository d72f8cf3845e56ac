/*
 * Implements route lookup and the layers one request passes through. The path is found by exact
 * match. CORS preflight and answer headers come next, then the method check with 405 and "allow".
 * The API-key check runs only when auth is enabled, and the route's handler runs last.
 * `body_decision` applies the same path, method and content-type checks to a head alone, so a
 * transport can answer before reading a body.
 */
#include "interface/server/router.h"

#include <utility>

#include "interface/server/api_key_check.h"

namespace tessaly::interface::server {

namespace {

// These are the request headers that can change a CORS answer. Both the preflight and ordinary
// answers send them.
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

// The body is set to an empty string, so the answer is never a stream.
Response empty_response(int status) {
  Response r;
  r.status = status;
  r.body = std::string();
  return r;
}

// A GET route also takes "HEAD", while a POST route takes only "POST". Comparison is
// case-sensitive, so "get" does not match.
bool method_matches(Method method, std::string_view sent) {
  return method == Method::kGet ? (sent == "GET" || sent == "HEAD") : sent == "POST";
}

std::string allow_text(Method method) { return method == Method::kGet ? "GET,HEAD" : "POST"; }

}  // namespace

void add_cors_answer_headers(Response& response) {
  response.set_header("access-control-allow-origin", "*");
  response.set_header("access-control-expose-headers", "*");
  response.set_header("vary", std::string(kVary));
}

Response cors_preflight() {
  Response r = empty_response(200);
  r.set_header("access-control-allow-origin", "*");
  r.set_header("access-control-allow-methods", "*");
  r.set_header("access-control-allow-headers", "*");
  r.set_header("vary", std::string(kVary));
  return r;
}

void Router::add(Method method, std::string path, Cors cors, Handler handler, Input input) {
  routes_.push_back({method, std::move(path), cors, std::move(handler), input});
}

// Linear scan that returns the first route with this path. `add` does not refuse duplicates, so a
// second route on the same path is never found.
const Router::Route* Router::find_path(std::string_view path) const {
  for (const auto& route : routes_) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

BodyDecision Router::body_decision(const Request& head) const {
  const Route* route = find_path(head.path());
  // An unknown path, any OPTIONS request, or a method the route does not take will be answered
  // from the head, so the body is skipped.
  if (route == nullptr || head.method == "OPTIONS" || !method_matches(route->method, head.method)) {
    return BodyDecision::kAnswerWithoutBody;
  }
  if (route->input == Input::kJsonBody) {
    const std::string* content_type = head.header("content-type");
    if (content_type == nullptr || !is_json_content_type(*content_type)) {
      return BodyDecision::kAnswerWithoutBody;
    }
  }
  // A declared length over kMaxBodyBytes is refused last, after the route and content type have
  // passed.
  if (head.body_state == BodyState::kTooLarge) return BodyDecision::kAnswerWithoutBody;
  return BodyDecision::kRead;
}

asio::awaitable<Response> Router::handle(Request request) const {
  const Route* route = find_path(request.path());
  // On an unknown path, OPTIONS still gets the full preflight. Anything else gets 404 with the
  // CORS answer headers.
  if (route == nullptr) {
    if (request.method == "OPTIONS") co_return cors_preflight();
    Response r = empty_response(404);
    add_cors_answer_headers(r);
    co_return r;
  }
  const bool covered = route->cors == Cors::kCovered;
  // On an outside route, OPTIONS reaches `dispatch` and gets 405, because no route takes OPTIONS.
  if (covered && request.method == "OPTIONS") co_return cors_preflight();
  Response r = co_await dispatch(*route, std::move(request));
  if (covered) add_cors_answer_headers(r);
  co_return r;
}

asio::awaitable<Response> Router::dispatch(const Route& route, Request request) const {
  if (!method_matches(route.method, request.method)) {
    Response r = empty_response(405);
    r.set_header("allow", allow_text(route.method));
    co_return r;
  }
  // The key check runs before the handler, and so before decoding. A refusal is returned as is; on
  // a covered route it still gains CORS headers.
  if (state_.config && state_.config->auth.enabled) {
    if (auto refused = co_await check_api_key(state_, request)) co_return std::move(*refused);
  }
  co_return co_await route.handler(state_, std::move(request));
}

// Mirrors `with_json` for the history query. A decoding failure is already a Response and is
// returned without calling the handler.
Handler with_history_query(
    std::function<asio::awaitable<Response>(AppState, ChatHistoryQuery)> handler) {
  return
      [handler = std::move(handler)](AppState state, Request request) -> asio::awaitable<Response> {
        auto decoded = decode_history_query(request);
        if (!decoded) co_return std::move(decoded).error();
        co_return co_await handler(std::move(state), std::move(*decoded));
      };
}

}  // namespace tessaly::interface::server
