// A shared state for the server tests: real components on temporary stores, the routes that
// exist plus test-only routes that echo what decoding produced, and the table of cases that
// both the in-process router and the transports are driven with.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime.h"
#include "interface/server/app_state.h"
#include "interface/server/router.h"
#include "support/temp_dir.h"

namespace tessaly::interface::server::testing {

struct ServerFixture {
  // `auth_enabled` and `api_keys` go into the configuration copy.
  explicit ServerFixture(asio::any_io_executor executor, bool auth_enabled = false,
                         std::vector<std::string> api_keys = {}, std::uint32_t personal_rpm = 0,
                         bool disabled_key = false);

  // With `disabled_key`, the key store holds this key, switched off.
  static constexpr const char* kDisabledKey = "off-key";

  tessaly::testing::TempDir dir;
  AppState state;
};

// Production routes plus the test routes: POST /echo/chat (ChatRequest), POST /echo/security
// (SecurityConfigRequest), GET /echo/history (the history query) and GET /outside/echo
// registered after the CORS layer.
// Real chat stores under the fixture's folder, and the router's one model "local" (General) on
// the endpoint "main" at `base_url`, whose calls may take `timeout_secs`.
void route_chat_to(ServerFixture& fixture, Runtime& rt, const std::string& base_url,
                   std::uint64_t timeout_secs = 10);

std::shared_ptr<Router> make_test_router(const AppState& state);
void add_test_routes(Router& router);

inline Request make_request(std::string method, std::string target,
                            std::vector<Header> headers = {}, std::string body = {},
                            BodyState state = BodyState::kComplete) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.body_state = state;
  return r;
}

struct Expected {
  int status = 200;
  std::vector<Header> headers;      // present with exactly this value
  std::vector<std::string> absent;  // header names that must not be present
  std::optional<std::string> body;  // exact body
  std::optional<std::string> body_prefix;
};

struct Case {
  std::string name;
  std::string method;
  std::string target;
  std::vector<Header> headers;
  std::string body;
  Expected expected;
};

// The table of the routing, CORS and decoding rules.
std::vector<Case> routing_cases();

// What the client sees: status, headers (lower-case names), body.
struct Seen {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
};
void expect_seen(const Case& c, const Seen& seen);

// Runs `task` on a private io_context until it ends.
template <typename T>
T run_task(asio::io_context& io, asio::awaitable<T> task) {
  auto f = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

}  // namespace tessaly::interface::server::testing
