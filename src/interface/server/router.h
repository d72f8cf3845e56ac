// The route table and the layers around it: exact-path matching, the CORS layer over the
// covered routes and the not-found answer, 405 with "allow", HEAD on GET routes, the API-key
// check and then the route's own handler (which decodes its input first).
//
// Thread-safety: built once, then only read; `handle` may run from many connections at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/task_group.h"
#include "interface/server/app_state.h"
#include "interface/server/decode.h"
#include "interface/server/message.h"

namespace tessaly::interface::server {

enum class Method { kGet, kPost };
// Whether a route sits under the CORS layer (routes registered before it) or after it.
enum class Cors { kCovered, kOutside };
// What the route decodes before its handler runs.
enum class Input { kNone, kJsonBody, kQuery };

// A handler gets its own copy of the state and the request; it decodes its input itself
// (through `with_json` / `with_query`) so that decoding comes after the API-key check.
using Handler = std::function<asio::awaitable<Response>(AppState, Request)>;

// What a transport may decide before reading a body (Expect: 100-continue).
enum class BodyDecision { kRead, kAnswerWithoutBody };

class Router {
 public:
  explicit Router(AppState state) : state_(std::move(state)) {}

  // Routes are matched in registration order; a path has one route.
  void add(Method method, std::string path, Cors cors, Handler handler, Input input = Input::kNone);

  // The answer to one request; a HEAD request gets the GET answer, whose body the transport
  // leaves out.
  asio::awaitable<Response> handle(Request request) const;

  // From the head alone: whether the body is worth reading. Not when the path or method has no
  // route, the request is a preflight, a JSON route's content type is wrong or the declared
  // length is over the limit.
  BodyDecision body_decision(const Request& head) const;

  const AppState& state() const { return state_; }

  // Tasks that handlers start and do not await (a streamed chat's producer); they outlive their
  // request and connection, and the server cancels and joins them when it ends.
  TaskGroup& background() { return background_; }

 private:
  struct Route {
    Method method;
    std::string path;
    Cors cors;
    Handler handler;
    Input input;
  };

  const Route* find_path(std::string_view path) const;
  asio::awaitable<Response> dispatch(const Route& route, Request request) const;

  AppState state_;
  std::vector<Route> routes_;
  TaskGroup background_;
};

// Wraps a handler of a decoded JSON record.
template <typename T>
Handler with_json(std::function<asio::awaitable<Response>(AppState, T)> handler) {
  return
      [handler = std::move(handler)](AppState state, Request request) -> asio::awaitable<Response> {
        auto decoded = decode_json<T>(request);
        if (!decoded) co_return std::move(decoded).error();
        co_return co_await handler(std::move(state), std::move(*decoded));
      };
}

Handler with_history_query(
    std::function<asio::awaitable<Response>(AppState, ChatHistoryQuery)> handler);

// Registers the routes whose handlers exist, in table order.
void add_routes(Router& router);

// The CORS header sets.
void add_cors_answer_headers(Response& response);
Response cors_preflight();

}  // namespace tessaly::interface::server
