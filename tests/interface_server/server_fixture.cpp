/*
 * Builds the shared scaffolding for the server tests. ServerFixture puts together an AppState
 * whose stores live in the fixture's directory, and route_chat_to then points that state's chat at
 * a single streaming endpoint and registers a local model on it. make_test_router adds echo routes
 * to the production routes; these echo routes send back what each body or query extractor decoded.
 * routing_cases describes requests with the status, headers and body expected for each, and
 * expect_seen checks one recorded answer against its case.
 */
#include "server_fixture.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_model_server.h"
#include "support/token_stream_items.h"

namespace tessaly::interface::server::testing {

namespace {

// Maps an absent optional to JSON null, so echoed bodies show every field, present or not.
nlohmann::json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Answers 200 with the value's compact dump, which is the exact text the routing cases compare
// against.
Response echo(const nlohmann::json& value) { return json_response(200, value.dump()); }

}  // namespace

// Order matters: chat history is opened under the fixture's chat directory, then the cloud node
// with one endpoint "main" (also the default) is installed, then a model "local" is registered on
// that endpoint. Each opened or created result is dereferenced without a check, so a failure there
// is not reported as a test failure. Proxy settings are cleared before the node is created.
void route_chat_to(ServerFixture& fixture, Runtime& rt, const std::string& base_url,
                   std::uint64_t timeout_secs) {
  tessaly::testing::clear_proxy_environment();
  fixture.state.chat_history = *chat_history::ChatHistory::open(fixture.dir / "chat");
  cloud_node::CloudNodeConfig config;
  config.endpoints = {tessaly::testing::stream_endpoint("main", base_url)};
  // The caller's timeout applies to the single endpoint, letting tests choose how long a slow fake
  // server is waited for.
  config.endpoints[0].timeout_secs = timeout_secs;
  config.default_endpoint = "main";
  // set_cloud_node and register_model are awaitables, so each is driven to completion on the
  // runtime before the next step.
  rt.block_on(fixture.state.cognitive_router->set_cloud_node(
      *cloud_node::CloudNode::create(rt.next_executor(), std::move(config))));
  cognitive_mesh::ModelEntry local;
  local.id = local.display_name = "local";
  local.endpoint_name = "main";
  local.api_model = "api-local";
  local.capabilities = {cognitive_mesh::ModelCapability::General};
  rt.block_on(fixture.state.cognitive_router->registry()->register_model(local));
}

// state is aggregate-initialised with the memory store under dir/memory.db and null for the
// services, which the body then fills in. Using dir in this initializer relies on dir being
// initialised before state.
ServerFixture::ServerFixture(asio::any_io_executor executor, bool auth_enabled,
                             std::vector<std::string> api_keys, std::uint32_t personal_rpm,
                             bool disabled_key)
    : state{nullptr, *memory_store::MemoryStore::with_storage_path((dir / "memory.db").string()),
            nullptr, nullptr,
            nullptr, nullptr,
            nullptr, nullptr,
            nullptr, {}} {
  auto cfg = std::make_shared<config::TessalyConfig>();
  cfg->auth.enabled = auth_enabled;
  cfg->auth.api_keys = std::move(api_keys);
  cfg->auth.rate_limits.personal_rpm = personal_rpm;
  cfg->memory.path = "./tessaly_memory.db";
  state.config = cfg;
  state.mission_engine = std::make_shared<mission_engine::SharedMissionEngine>(
      mission_engine::MissionEngine(executor));
  state.cognitive_router = std::make_shared<cognitive_mesh::CognitiveRouter>(
      std::make_shared<cognitive_mesh::ModelRegistry>());
  // The record is written straight into the key store and the store is closed before AuthManager
  // opens the same file, so the manager starts with a disabled key already on disk.
  if (disabled_key) {
    // A record of the plain form, keyed by the key itself, written before the manager opens.
    auto store = kv::Store::open(dir / "auth_keys.db");
    auto tree = store->tree(auth::kTreeName);
    const auto record =
        nlohmann::json{{"key", kDisabledKey},  {"tier", "Personal"},
                       {"name", "off"},        {"created_at", "2024-01-01T00:00:00Z"},
                       {"last_used", nullptr}, {"enabled", false}};
    EXPECT_TRUE(tree->put(kDisabledKey, record.dump()));
    EXPECT_TRUE(store->close());
  }
  // Opens the key store even when auth is off; the result is dereferenced, so the open is assumed
  // to succeed.
  state.auth_manager = *auth::AuthManager::open(dir / "auth_keys.db", auth_enabled);
  // Ahead of the clock, so the uptime in the table reads 0 however slow the machine is.
  state.start_time = std::chrono::steady_clock::now() + std::chrono::hours(1);
}

// The test routes share the router with the production routes, so the echo cases pass through the
// same CORS, method and body handling as the real endpoints.
std::shared_ptr<Router> make_test_router(const AppState& state) {
  auto router = std::make_shared<Router>(state);
  add_routes(*router);
  add_test_routes(*router);
  return router;
}

// Each echo route answers with exactly what its extractor produced, so the cases test decoding and
// rejection apart from any handler logic. The route added last is outside the CORS layer and takes
// no input.
void add_test_routes(Router& r) {
  Router* router = &r;
  router->add(Method::kPost, "/echo/chat", Cors::kCovered,
              with_json<ChatRequest>([](AppState, ChatRequest r) -> asio::awaitable<Response> {
                co_return echo({{"message", r.message},
                                {"session_id", opt(r.session_id)},
                                {"model", opt(r.model)},
                                {"task_type", opt(r.task_type)}});
              }),
              Input::kJsonBody);
  // Shows how a body becomes a SecurityConfigRequest; an empty object decodes to a null key.
  router->add(Method::kPost, "/echo/security", Cors::kCovered,
              with_json<SecurityConfigRequest>(
                  [](AppState, SecurityConfigRequest r) -> asio::awaitable<Response> {
                    co_return echo({{"zarnet_api_key", opt(r.zarnet_api_key)}});
                  }),
              Input::kJsonBody);
  // Echoes the decoded query, including a limit the extractor filled in when the query gave none.
  router->add(Method::kGet, "/echo/history", Cors::kCovered,
              with_history_query([](AppState, ChatHistoryQuery q) -> asio::awaitable<Response> {
                co_return echo({{"session_id", q.session_id}, {"limit", q.limit}});
              }),
              Input::kQuery);
  router->add(Method::kGet, "/outside/echo", Cors::kOutside,
              [](AppState, Request) -> asio::awaitable<Response> {
                co_return echo({{"ok", true}});
              });
}

// Shared header constants keep the expectations short; no_cors lists the headers that must be
// missing on routes outside the layer.
std::vector<Case> routing_cases() {
  const Header json_type{"content-type", "application/json"};
  const Header origin_star{"access-control-allow-origin", "*"};
  const Header expose_star{"access-control-expose-headers", "*"};
  const Header vary{"vary",
                    "origin, access-control-request-method, access-control-request-headers"};
  const Header methods_star{"access-control-allow-methods", "*"};
  const Header headers_star{"access-control-allow-headers", "*"};
  const std::vector<std::string> no_cors{"access-control-allow-origin",
                                         "access-control-expose-headers",
                                         "access-control-allow-methods", "vary"};
  const std::string plain = "text/plain; charset=utf-8";
  const std::string deser = "Failed to deserialize the JSON body into the target type: ";
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string query = "Failed to deserialize query string: ";
  // An error answer is plain text with the allow-origin and vary headers, and only the start of
  // its body is compared.
  auto rejected = [&](int status, std::string prefix) {
    Expected e;
    e.status = status;
    e.headers = {{"content-type", plain}, origin_star, vary};
    e.body_prefix = std::move(prefix);
    return e;
  };
  // An echoed answer is JSON with allow-origin, expose and vary, and must not carry allow-methods.
  // Its status is left at the default that Expected gives it.
  auto echoed = [&](std::string body) {
    Expected e;
    e.headers = {json_type, origin_star, expose_star, vary};
    e.absent = {"access-control-allow-methods"};
    e.body = std::move(body);
    return e;
  };
  // Worked limit: 2'097'152 is 2 MiB. The at-limit body is {"message":"x"} (15 bytes) plus
  // 2'097'137 spaces, exactly 2'097'152 bytes, and is read; 2'097'153 spaces is one byte over and
  // gives 413. The huge limit 18446744073709551616 is 2^64, one past the largest 64-bit unsigned
  // value.
  return {
      {"unknown path is 404 with the answer headers",
       "GET",
       "/nothing",
       {},
       "",
       {404, {origin_star, expose_star, vary}, {"access-control-allow-methods", "allow"}, "", {}}},
      {"trailing slash does not match",
       "GET",
       "/health/",
       {},
       "",
       {404, {origin_star}, {}, "", {}}},
      {"index.html is no route", "GET", "/index.html", {}, "", {404, {origin_star}, {}, "", {}}},
      {"POST on a GET route is 405",
       "POST",
       "/health",
       {json_type},
       "{}",
       {405, {{"allow", "GET,HEAD"}, origin_star, vary}, {}, "", {}}},
      {"GET on a POST route is 405",
       "GET",
       "/echo/chat",
       {},
       "",
       {405, {{"allow", "POST"}, origin_star, expose_star}, {}, "", {}}},
      {"preflight on a route",
       "OPTIONS",
       "/echo/chat",
       {{"origin", "http://x"}},
       "",
       {200,
        {origin_star, methods_star, headers_star, vary},
        {"access-control-expose-headers", "allow"},
        "",
        {}}},
      {"preflight on an unknown path",
       "OPTIONS",
       "/nothing",
       {},
       "",
       {200,
        {origin_star, methods_star, headers_star, vary},
        {"access-control-expose-headers"},
        "",
        {}}},
      {"route outside the layer has no CORS headers",
       "GET",
       "/outside/echo",
       {},
       "",
       {200, {json_type}, no_cors, R"({"ok":true})", {}}},
      {"OPTIONS outside the layer is 405",
       "OPTIONS",
       "/outside/echo",
       {},
       "",
       {405, {{"allow", "GET,HEAD"}}, no_cors, "", {}}},
      {"POST outside the layer is 405 without CORS",
       "POST",
       "/outside/echo",
       {},
       "",
       {405, {{"allow", "GET,HEAD"}}, no_cors, "", {}}},
      {"HEAD answers the GET headers without a body",
       "HEAD",
       "/outside/echo",
       {},
       "",
       {200, {json_type}, no_cors, "", {}}},
      {"no content type is 415",
       "POST",
       "/echo/chat",
       {},
       R"({"message":"hi"})",
       rejected(415, "Expected request with `Content-Type: application/json`")},
      {"text/plain is 415",
       "POST",
       "/echo/chat",
       {{"content-type", "text/plain"}},
       R"({"message":"hi"})",
       rejected(415, "Expected request with `Content-Type: application/json`")},
      {"charset parameter and unknown members pass",
       "POST",
       "/echo/chat",
       {{"content-type", "application/json; charset=utf-8"}},
       R"({"message":"hi","extra":[1,2]})",
       echoed(R"({"message":"hi","model":null,"session_id":null,"task_type":null})")},
      {"+json suffix in any case passes",
       "POST",
       "/echo/chat",
       {{"content-type", "Application/LD+JSON"}},
       R"({"message":"hi","task_type":"code"})",
       echoed(R"({"message":"hi","model":null,"session_id":null,"task_type":"code"})")},
      {"missing field is 422",
       "POST",
       "/echo/chat",
       {json_type},
       "{}",
       rejected(422, deser + "missing field `message` at line 1 column 2")},
      {"wrong member type is 422 with its path",
       "POST",
       "/echo/chat",
       {json_type},
       R"({"message":5})",
       rejected(422, deser + "message: invalid type: integer `5`, expected a string")},
      {"duplicate field is 422",
       "POST",
       "/echo/chat",
       {json_type},
       R"({"message":"a","message":"b"})",
       rejected(422, deser + "duplicate field `message`")},
      {"positional form",
       "POST",
       "/echo/chat",
       {json_type},
       R"(["hi",null,null,null])",
       echoed(R"({"message":"hi","model":null,"session_id":null,"task_type":null})")},
      {"short positional form is 422",
       "POST",
       "/echo/chat",
       {json_type},
       R"(["hi"])",
       rejected(422, deser + "invalid length 1, expected struct ChatRequest with 4 elements")},
      {"long positional form is a syntax error",
       "POST",
       "/echo/chat",
       {json_type},
       R"(["hi",null,null,null,1])",
       rejected(400, parse + "trailing characters")},
      {"a string is the wrong top-level type",
       "POST",
       "/echo/chat",
       {json_type},
       R"("hi")",
       rejected(422, deser + "invalid type: string \"hi\", expected struct ChatRequest")},
      {"empty body is 400",
       "POST",
       "/echo/chat",
       {json_type},
       "",
       rejected(400, parse + "EOF while parsing a value at line 1 column 0")},
      {"bytes after the value are ignored",
       "POST",
       "/echo/chat",
       {json_type},
       R"({"message":"hi"} trailing)",
       echoed(R"({"message":"hi","model":null,"session_id":null,"task_type":null})")},
      {"empty object is a security request",
       "POST",
       "/echo/security",
       {json_type},
       "{}",
       echoed(R"({"zarnet_api_key":null})")},
      {"body over the limit is 413",
       "POST",
       "/echo/chat",
       {json_type},
       std::string(2'097'153, ' '),
       rejected(413, "Failed to buffer the request body: length limit exceeded")},
      {"body at the limit is read",
       "POST",
       "/echo/chat",
       {json_type},
       R"({"message":"x"})" + std::string(2'097'152 - 15, ' '),
       echoed(R"({"message":"x","model":null,"session_id":null,"task_type":null})")},
      {"history without a query",
       "GET",
       "/echo/history",
       {},
       "",
       rejected(400, query + "missing field `session_id`")},
      {"history with a bad limit",
       "GET",
       "/echo/history?session_id=a&limit=x",
       {},
       "",
       rejected(400, query + "invalid digit found in string")},
      {"history with an empty limit",
       "GET",
       "/echo/history?session_id=a&limit=",
       {},
       "",
       rejected(400, query + "cannot parse integer from empty string")},
      {"history with a huge limit",
       "GET",
       "/echo/history?session_id=a&limit=18446744073709551616",
       {},
       "",
       rejected(400, query + "number too large to fit in target type")},
      {"history with a duplicate name",
       "GET",
       "/echo/history?session_id=a&session_id=b",
       {},
       "",
       rejected(400, query + "duplicate field `session_id`")},
      {"history decodes plus and percent",
       "GET",
       "/echo/history?session_id=a+b&limit=%2B7&x",
       {},
       "",
       echoed(R"({"limit":7,"session_id":"a b"})")},
      {"history limit defaults to 50",
       "GET",
       "/echo/history?&session_id=a",
       {},
       "",
       echoed(R"({"limit":50,"session_id":"a"})")},
      {"health",
       "GET",
       "/health",
       {},
       "",
       echoed(R"({"status":"ok","uptime_seconds":0,"version":"0.1.0"})")},
      {"HEAD of health has no body",
       "HEAD",
       "/health",
       {},
       "",
       {200, {json_type, origin_star}, {}, "", {}}},
  };
}

// An empty optional body or body_prefix skips that comparison, so a case can check the full body,
// only its start, or neither.
void expect_seen(const Case& c, const Seen& seen) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(seen.status, c.expected.status);
  // Returns the first header with exactly this name; the comparison is case-sensitive, so expected
  // names must be written in lower case as the router emits them.
  auto find = [&](const std::string& name) -> const std::string* {
    for (const auto& h : seen.headers) {
      if (h.name == name) return &h.value;
    }
    return nullptr;
  };
  for (const auto& h : c.expected.headers) {
    const std::string* v = find(h.name);
    EXPECT_TRUE(v != nullptr && *v == h.value) << h.name << ": " << (v ? *v : "(absent)");
  }
  for (const auto& name : c.expected.absent) EXPECT_EQ(find(name), nullptr) << name;
  if (c.expected.body) {
    EXPECT_EQ(seen.body, *c.expected.body);
  }
  if (c.expected.body_prefix) {
    // substr from position 0 never throws, so a body shorter than the prefix simply compares
    // unequal.
    EXPECT_EQ(seen.body.substr(0, c.expected.body_prefix->size()), *c.expected.body_prefix);
  }
}

}  // namespace tessaly::interface::server::testing
