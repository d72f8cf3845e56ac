// The routing, CORS, decoding and API-key rules, driven in-process through the router.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "interface/server/handlers.h"
#include "server_fixture.h"

namespace tessaly::interface::server::testing {
namespace {

// Runs one request to completion on `io` through `run_task` and keeps its status and headers. The
// body is copied only when it is held as a string and the method is not HEAD, so a HEAD answer or
// a streamed answer leaves `body` empty.
Seen run(asio::io_context& io, const Router& router, Request request) {
  const bool head = request.method == "HEAD";
  Response r = run_task(io, router.handle(std::move(request)));
  Seen seen{r.status, r.headers, {}};
  if (!head && !r.is_stream()) seen.body = std::get<std::string>(r.body);
  return seen;
}

TEST(RouterTable, EveryCaseAnswersAsTheTableSays) {
  asio::io_context io;
  ServerFixture fixture(io.get_executor());
  auto router = make_test_router(fixture.state);
  // Every row of `routing_cases()` shares this one fixture and router, so the rows run against the
  // same state in table order. Each row becomes a request through `make_request` and its answer is
  // judged by `expect_seen`.
  for (const auto& c : routing_cases()) {
    expect_seen(c, run(io, *router, make_request(c.method, c.target, c.headers, c.body)));
  }
}

// `body_decision` is asked with only the head of a request, which has an empty body and the given
// `BodyState`. It decides whether a 100-continue body is worth reading at all.
TEST(RouterTable, HundredContinueReadsOnlyBodiesThatCanPass) {
  asio::io_context io;
  ServerFixture fixture(io.get_executor());
  auto router = make_test_router(fixture.state);
  const Header json_type{"content-type", "application/json"};
  struct Row {
    std::string method, target;
    std::vector<Header> headers;
    BodyState state;
    BodyDecision decision;
  };
  // Only the first row is read: a POST to a body-taking route with a JSON content type and a body
  // not yet read. Each other row changes one thing (no content type, an over-size body, an unknown
  // path, the wrong method, a route that takes no body), and that alone is enough to answer
  // without reading.
  const std::vector<Row> rows = {
      {"POST", "/echo/chat", {json_type}, BodyState::kUnread, BodyDecision::kRead},
      {"POST", "/echo/chat", {}, BodyState::kUnread, BodyDecision::kAnswerWithoutBody},
      {"POST", "/echo/chat", {json_type}, BodyState::kTooLarge, BodyDecision::kAnswerWithoutBody},
      {"POST", "/nothing", {json_type}, BodyState::kUnread, BodyDecision::kAnswerWithoutBody},
      {"PUT", "/echo/chat", {json_type}, BodyState::kUnread, BodyDecision::kAnswerWithoutBody},
      {"POST", "/health", {json_type}, BodyState::kUnread, BodyDecision::kAnswerWithoutBody},
  };
  for (const auto& row : rows) {
    Request head = make_request(row.method, row.target, row.headers, {}, row.state);
    EXPECT_EQ(router->body_decision(head), row.decision) << row.method << " " << row.target;
  }
}

// Auth off and on x (no key, unknown, disabled, over limit, valid) x (open route, protected
// route, registration while no key exists, registration once one exists).
TEST(ApiKeyCheck, ReachAndRefusals) {
  // `kOverLimit` sends the valid key, but only after an earlier request has used up that key's
  // allowance.
  enum class Key { kNone, kUnknown, kDisabled, kOverLimit, kValid };
  // The two registration routes differ only in whether the fixture's store holds a key:
  // `kRegisterNoKey` starts with none.
  enum class Route { kOpen, kProtected, kRegisterNoKey, kRegisterKeyExists };
  struct Row {
    Route route;
    Key key;
    int status_when_enabled;
    const char* message;
  };
  // Registration before any key exists cannot be tried with a key that must exist.
  const std::vector<Row> rows = {
      {Route::kOpen, Key::kNone, 200, nullptr},
      {Route::kOpen, Key::kUnknown, 200, nullptr},
      {Route::kOpen, Key::kDisabled, 200, nullptr},
      {Route::kOpen, Key::kOverLimit, 200, nullptr},
      {Route::kOpen, Key::kValid, 200, nullptr},
      {Route::kProtected, Key::kNone, 401, "Missing API key"},
      {Route::kProtected, Key::kUnknown, 401, "Invalid API key"},
      {Route::kProtected, Key::kDisabled, 403, "API key disabled"},
      {Route::kProtected, Key::kOverLimit, 429, "Rate limit exceeded"},
      {Route::kProtected, Key::kValid, 200, nullptr},
      {Route::kRegisterNoKey, Key::kNone, 200, nullptr},
      {Route::kRegisterNoKey, Key::kUnknown, 200, nullptr},
      {Route::kRegisterKeyExists, Key::kNone, 401, "Missing API key"},
      {Route::kRegisterKeyExists, Key::kUnknown, 401, "Invalid API key"},
      {Route::kRegisterKeyExists, Key::kDisabled, 403, "API key disabled"},
      {Route::kRegisterKeyExists, Key::kOverLimit, 429, "Rate limit exceeded"},
      {Route::kRegisterKeyExists, Key::kValid, 200, nullptr},
  };
  const std::string valid = "configured-key";
  // Each row runs twice. With auth off, every row must reach the handler and answer 200, whatever
  // key it carries.
  for (const bool enabled : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(::testing::Message()
                   << "auth " << enabled << " route " << static_cast<int>(row.route) << " key "
                   << static_cast<int>(row.key));
      // A fresh io_context and fixture for each row keep one row's rate count and key store from
      // reaching the next.
      asio::io_context io;
      std::vector<std::string> keys;
      if (row.route != Route::kRegisterNoKey) keys.push_back(valid);
      // The disabled key lives in the store, so it also closes registration.
      ServerFixture fixture(io.get_executor(), enabled, keys, 1, row.key == Key::kDisabled);
      // `kDisabled` rows also put the disabled key into the store (the last fixture argument). A
      // registration row with that key therefore counts as one where a key already exists.
      auto router = make_test_router(fixture.state);
      Request request;
      if (row.route == Route::kOpen) request = make_request("GET", "/health");
      if (row.route == Route::kProtected) request = make_request("GET", "/status");
      if (row.route == Route::kRegisterNoKey || row.route == Route::kRegisterKeyExists) {
        request = make_request("POST", "/auth/register", {{"content-type", "application/json"}},
                               R"({"name":"n"})");
      }
      switch (row.key) {
        case Key::kNone:
          break;
        case Key::kUnknown:
          request.headers.push_back({"x-api-key", "qv_unknown"});
          break;
        case Key::kDisabled:
          request.headers.push_back({"x-api-key", ServerFixture::kDisabledKey});
          break;
        case Key::kOverLimit:
        case Key::kValid:
          request.headers.push_back({"x-api-key", valid});
          break;
      }
      // The limit is one request a minute: the first use takes it.
      if (row.key == Key::kOverLimit) (void)run(io, *router, request);
      // For `kOverLimit` this is the second use of the same key within the minute, which the check
      // refuses with 429.
      const Seen seen = run(io, *router, request);
      const int want = enabled ? row.status_when_enabled : 200;
      EXPECT_EQ(seen.status, want) << seen.body;
      // Header names are compared byte for byte. The lookups below therefore expect the router to
      // write lower-case names.
      auto header = [&](std::string_view name) -> const std::string* {
        for (const auto& h : seen.headers) {
          if (h.name == name) return &h.value;
        }
        return nullptr;
      };
      // A refusal carries a two-member JSON error body with a JSON content type. It still carries
      // an `access-control-allow-origin` header, so a browser can read the refusal.
      if (enabled && row.message != nullptr) {
        EXPECT_EQ(seen.body,
                  nlohmann::json({{"message", row.message}, {"status", "error"}}).dump());
        ASSERT_NE(header("content-type"), nullptr);
        EXPECT_EQ(*header("content-type"), "application/json");
        EXPECT_NE(header("access-control-allow-origin"), nullptr);
      }
      // Only a rate-limit refusal names a wait, of 60 seconds; every other outcome, refused or
      // not, must leave out `retry-after`.
      if (want == 429) {
        ASSERT_NE(header("retry-after"), nullptr);
        EXPECT_EQ(*header("retry-after"), "60");
      } else {
        EXPECT_EQ(header("retry-after"), nullptr);
      }
    }
  }
}

// A refused request never reaches decoding: a bad body still answers the refusal.
TEST(ApiKeyCheck, RefusalComesBeforeDecoding) {
  asio::io_context io;
  ServerFixture fixture(io.get_executor(), true, {"k"});
  auto router = make_test_router(fixture.state);
  // The body is not JSON and no content type is given, so decoding would fail if it ran. The 401
  // shows that the key check answers first.
  const Seen seen = run(io, *router, make_request("POST", "/echo/chat", {}, "not json"));
  EXPECT_EQ(seen.status, 401);
}

}  // namespace
}  // namespace tessaly::interface::server::testing
