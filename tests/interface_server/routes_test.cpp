// The handlers of the memory, cognitive, settings, metrics, swarm, key and mission routes,
// driven through the router on real components.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "common/runtime.h"
#include "interface/server/handlers.h"
#include "mission_engine/brain.h"
#include "server_fixture.h"
#include "support/eventually.h"
#include "support/fake_model_server.h"
#include "swarm_manager/swarm_manager.h"

namespace tessaly::interface::server::testing {
namespace {

using cognitive_mesh::ModelCapability;
using cognitive_mesh::ModelEntry;
using nlohmann::json;
using tessaly::testing::FakeModelServer;
using tessaly::testing::Reply;

// Content type that `call` adds to every POST, and that the hand-built requests below reuse.
const Header kJson{"content-type", "application/json"};

// Derives the display and API names from the id: `model("m1", ...)` gives "Model m1" and "api-m1".
// The fake chat reply and the settings listing below expect exactly those names.
ModelEntry model(std::string id, std::string endpoint, std::vector<ModelCapability> caps) {
  ModelEntry e;
  e.id = id;
  e.display_name = "Model " + id;
  e.endpoint_name = std::move(endpoint);
  e.api_model = "api-" + id;
  e.capabilities = std::move(caps);
  return e;
}

// Every component the routes use, on temporary stores; the server's endpoint client knows one
// endpoint "local" on a fake model server, which the router's client shares unless a test
// attaches another.
class RoutesTest : public ::testing::Test {
 protected:
  // Two workers: the fixture and both clients run on worker 0, which leaves worker 1 free for
  // requests the mission tests hold open. Proxy variables are cleared so that calls to the fake
  // model server on loopback go to it directly.
  RoutesTest() : rt_(2), fixture_(rt_.executor(0)) {
    tessaly::testing::clear_proxy_environment();
    fixture_.state.economic_engine = std::make_shared<AsyncLocked<economic_engine::EconomicEngine>>(
        economic_engine::EconomicEngine::create());
    fixture_.state.swarm_manager =
        std::make_shared<AsyncLocked<swarm_manager::SwarmManager>>(swarm_manager::SwarmManager());
    // The endpoint "local" points at the fake server with no key and a default model
    // "local-default". The config names it the default endpoint.
    cloud_node::LlmEndpoint local{"local", server_.base_url(), std::nullopt, "local-default", 10, 0,
                                  true};
    fixture_.state.cloud_node = *cloud_node::CloudNode::create(rt_.executor(0), {{local}, "local"});
    // Hands the cognitive router the same client that the state holds, until a test gives it
    // another.
    rt_.block_on(fixture_.state.cognitive_router->set_cloud_node(fixture_.state.cloud_node));
  }

  // The router is made from the state as it is at that moment, so a test that replaces a component
  // in `fixture_.state` must rebuild it.
  void rebuild_router() { router_ = make_test_router(fixture_.state); }
  // Builds the router on first use, so a test can change the state in its constructor or body
  // before any request.
  const Router& router() {
    if (!router_) rebuild_router();
    return *router_;
  }

  // Blocks on the runtime until the router answers. Only POSTs get the JSON content type; GETs are
  // sent bare.
  Response call(std::string method, std::string target, std::string body = {},
                std::vector<Header> headers = {}) {
    if (method == "POST") headers.push_back(kJson);
    return rt_.block_on(
        router().handle(make_request(std::move(method), std::move(target), headers, body)));
  }
  static const std::string& body(const Response& r) { return std::get<std::string>(r.body); }
  json get(std::string target) { return answer(call("GET", std::move(target))); }
  json post(std::string target, std::string body) {
    return answer(call("POST", std::move(target), std::move(body)));
  }
  // Expects 200 even for failures, because these routes report an error through the body's
  // "status" member rather than the HTTP status.
  static json answer(const Response& r) {
    EXPECT_EQ(r.status, 200) << body(r);
    return json::parse(body(r));
  }
  // Registers through the cognitive router's own registry, the one the routing, status and
  // settings routes read.
  void add_model(ModelEntry e) {
    rt_.block_on(fixture_.state.cognitive_router->registry()->register_model(std::move(e)));
  }

  // Declared first, so it is destroyed last, after the router, fixture and runtime that send
  // requests to it.
  FakeModelServer server_;
  Runtime rt_;
  ServerFixture fixture_;
  std::shared_ptr<Router> router_;
};

TEST_F(RoutesTest, MemoriesComeInIdOrderWithSortedMembersAndFailWhole) {
  // An empty store still answers success, with an empty array.
  EXPECT_EQ(body(call("GET", "/memories")), R"({"memories":[],"status":"success"})");
  std::vector<std::string> ids;
  // `store` returns each new entry's id. The ids are sorted below because the listing comes in id
  // order, not in the order of storing.
  for (const char* content : {"first", "second", "third"}) {
    ids.push_back(*fixture_.state.memory_store.store(content));
  }
  // An unknown query parameter is accepted and ignored.
  const json listed = get("/memories?ignored=1");
  ASSERT_EQ(listed["memories"].size(), 3u);
  std::sort(ids.begin(), ids.end());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const json& e = listed["memories"][i];
    EXPECT_EQ(e["id"], ids[i]);
    EXPECT_EQ(e["tags"], json::array());
    EXPECT_EQ(e["metadata"], json::object());
    EXPECT_THAT(e["timestamp"].get<std::string>(), ::testing::EndsWith("Z"));
  }
  // Member order at every level, on the wire.
  const std::string raw = body(call("GET", "/memories"));
  EXPECT_THAT(raw, ::testing::StartsWith(R"({"memories":[{"content":")"));
  EXPECT_THAT(raw, ::testing::HasSubstr(R"(","id":")"));
  EXPECT_THAT(raw, ::testing::HasSubstr(R"(","metadata":{},"tags":[],"timestamp":")"));

  // Tags, metadata and odd text, as a JSON library writes them.
  memory_store::MemoryEntry rich;
  // `ids` is sorted, so the last id plus one more character sorts after all three. The rich entry
  // is therefore the last in the listing.
  rich.id = ids.back() + "r";
  // The content mixes a newline, quotes, a control byte, a two-byte UTF-8 character and a lone
  // 0xff byte that is not valid UTF-8.
  rich.content = "line\n\"quoted\" \x01 caf\xc3\xa9 \xff";
  // Seconds since the epoch. The listing must write them as a UTC timestamp ending in "Z", the one
  // given in `expected`.
  rich.timestamp = Timestamp{std::chrono::sys_seconds{std::chrono::seconds{1767605400}}};
  rich.tags = {"a", "b\tc"};
  rich.metadata = {{"z", "1"}, {"a\"", "2"}};
  // Written straight into the store's tree with `write_entry`, without going through `store`, so
  // the entry keeps the fixed id and timestamp.
  ASSERT_TRUE(fixture_.state.memory_store.db().default_tree().put(
      rich.id, *memory_store::write_entry(rich)));
  const json expected = {{"content", rich.content},
                         {"id", rich.id},
                         {"metadata", {{"z", "1"}, {"a\"", "2"}}},
                         {"tags", rich.tags},
                         {"timestamp", "2026-01-05T09:30:00Z"}};
  // The expected text is dumped with invalid UTF-8 replaced and no ASCII escaping. The object's
  // members come out sorted, so "a\"" precedes "z". The listing must match byte for byte as the
  // last element.
  EXPECT_THAT(
      body(call("GET", "/memories")),
      ::testing::EndsWith("," + expected.dump(-1, ' ', false, json::error_handler_t::replace) +
                          R"(],"status":"success"})"));

  // A record that does not decode sorts last. One such record turns the whole listing into an
  // error rather than leaving the record out.
  ASSERT_TRUE(fixture_.state.memory_store.db().default_tree().put(ids.back() + "x", "not json"));
  const Response broken = call("GET", "/memories");
  EXPECT_EQ(broken.status, 200);
  const json error = json::parse(body(broken));
  EXPECT_EQ(error["status"], "error");
  EXPECT_EQ(error.size(), 2u);
  // The answer repeats the decoder's own message, with no prefix of its own.
  EXPECT_EQ(error["message"].get<std::string>(),
            memory_store::read_entry("not json").error().message());
}

// A text of at most 200 bytes comes back whole. A longer one is cut to at most 200 bytes and
// followed by "...".
TEST(ResponsePreview, CutsAtTwoHundredBytesOnACharacterBoundary) {
  const std::string two_hundred(200, 'a');
  // The character é occupies the 200th and 201st bytes. Keeping 200 bytes would split it, so the
  // cut falls after byte 199.
  const std::string split = std::string(199, 'a') + "\xc3\xa9" + "b";  // é spans bytes 199-200
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"", ""},
      {"short", "short"},
      {two_hundred, two_hundred},
      {two_hundred + "b", two_hundred + "..."},
      {split, std::string(199, 'a') + "..."},
  };
  // For example, 201 bytes give the first 200 plus "...", while the split row gives 199 bytes plus
  // "...". The empty and short rows pass through unchanged.
  for (const auto& [text, preview] : rows) EXPECT_EQ(response_preview(text), preview) << text;
}

TEST_F(RoutesTest, CognitiveRouteAnswersTheOutcome) {
  add_model(model("m1", "local", {ModelCapability::Coding}));
  // The fake model answers 250 bytes of 'x', so each successful row's preview is 200 'x' plus
  // "...".
  server_.on("/v1/chat/completions",
             Reply::json(200, tessaly::testing::chat_reply_json(std::string(250, 'x'), "api-m1")));
  struct Row {
    const char* name;
    std::string body;
    json want;  // members checked besides latency_ms
  };
  // A named model overrides the task type and is reported as task type "manual". The capability is
  // the model's own, so "Coding" even when "creative" was asked. An id differing only in case is
  // not found. A request with no task type falls back to "general", for which no model is
  // registered, which gives zero candidates.
  const std::vector<Row> rows = {
      {"by task type",
       R"({"prompt":"p","task_type":"coding"})",
       {{"capability", "Coding"},
        {"endpoint_name", "local"},
        {"fallback", false},
        {"model_id", "m1"},
        {"response_preview", std::string(200, 'x') + "..."},
        {"status", "success"},
        {"task_type", "coding"}}},
      {"a named model wins over the task type",
       R"({"prompt":"p","model_id":"m1","task_type":"creative"})",
       {{"capability", "Coding"},
        {"endpoint_name", "local"},
        {"fallback", false},
        {"model_id", "m1"},
        {"response_preview", std::string(200, 'x') + "..."},
        {"status", "success"},
        {"task_type", "manual"}}},
      {"unknown model",
       R"({"prompt":"p","model_id":"M1"})",
       {{"message", "Routing failed: Model 'M1' not found in registry"}, {"status", "error"}}},
      {"no candidate for general",
       R"({"prompt":"p"})",
       {{"message", "Routing failed: All 0 candidate models failed for task type 'general'"},
        {"status", "error"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    json got = post("/cognitive/route", row.body);
    // Latency varies between runs, so it is checked only for type and then removed before the
    // whole answer is compared.
    if (row.want["status"] == "success") {
      EXPECT_TRUE(got["latency_ms"].is_number_unsigned());
      got.erase("latency_ms");
    }
    EXPECT_EQ(got, row.want);
  }
}

TEST_F(RoutesTest, CognitiveStatusProbesTheServersOwnClient) {
  add_model(model("m1", "local", {ModelCapability::General, ModelCapability::Coding}));
  server_.serve_models({"a", "b"});
  // The router's own client knows nothing: the probe must use the state's.
  auto other = *cloud_node::CloudNode::create(rt_.executor(0), {{}, "none"});
  // The cognitive router now holds a client with no endpoints. The probe can still find "local"
  // only by using the state's client.
  rt_.block_on(fixture_.state.cognitive_router->set_cloud_node(other));
  const json status = get("/cognitive/status");
  EXPECT_EQ(status["status"], "success");
  EXPECT_EQ(status["mesh_healthy"], true);
  ASSERT_EQ(status["cloud_endpoints"].size(), 1u);
  const json& probe = status["cloud_endpoints"][0];
  EXPECT_EQ(probe["name"], "local");
  EXPECT_EQ(probe["available"], true);
  EXPECT_EQ(probe["models"], json::array({"a", "b"}));
  EXPECT_TRUE(probe["latency_ms"].is_number_unsigned());
  EXPECT_THAT(probe["last_check"].get<std::string>(), ::testing::EndsWith("Z"));
  // Exactly five members: name, availability, models, latency and last check.
  EXPECT_EQ(probe.size(), 5u);
  const json& router = status["router"];
  EXPECT_EQ(router["config"], json({{"auto_disable_degraded", true},
                                    {"default_task_type", "general"},
                                    {"max_fallback_depth", 3}}));
  // All six task types are listed. A type with no registered model gets an empty array, and m1
  // appears under each of its two capabilities.
  EXPECT_EQ(router["routing_table"], json({{"coding", {"m1"}},
                                           {"creative", json::array()},
                                           {"fast", json::array()},
                                           {"general", {"m1"}},
                                           {"multimodal", json::array()},
                                           {"reasoning", json::array()}}));
  const json& entry = router["registry"]["models"][0];
  EXPECT_EQ(entry["capabilities"], json::array({"general", "coding"}));
  EXPECT_EQ(entry["status"], "available");
  // A model never probed has a null last health check.
  EXPECT_EQ(entry["last_health_check"], nullptr);
  EXPECT_EQ(router["registry"]["total_models"], 1);

  // A 404 from the model list marks the endpoint unavailable with no models, but its latency is
  // still measured and reported.
  server_.on("/v1/models", Reply::json(404, "{}"));
  const json missing = get("/cognitive/status")["cloud_endpoints"][0];
  EXPECT_EQ(missing["available"], false);
  EXPECT_TRUE(missing["latency_ms"].is_number_unsigned());
  EXPECT_EQ(missing["models"], json::array());
}

TEST_F(RoutesTest, ModelSettingsListAndChangeOnlyTheServersClient) {
  add_model(model("m1", "local", {ModelCapability::General, ModelCapability::Fast}));
  // m2 names an endpoint, "cloud", that the client does not know. The listing below still counts
  // it as available.
  add_model(model("m2", "cloud", {ModelCapability::Reasoning}));
  const json settings = get("/settings/models");
  EXPECT_EQ(settings["default_endpoint"], "default");
  EXPECT_EQ(settings["total_models"], 2);
  EXPECT_EQ(settings["available_models"], 2);
  EXPECT_EQ(settings["models"][0], json({{"avg_latency_ms", 0},
                                         {"capabilities", {"General", "Fast"}},
                                         {"display_name", "Model m1"},
                                         {"endpoint", "local"},
                                         {"failure_count", 0},
                                         {"id", "m1"},
                                         {"request_count", 0},
                                         {"status", "Available"}}));
  EXPECT_EQ(settings["models"][1]["id"], "m2");

  // The /api/v1 form writes the capabilities in lower case, uses "name" for the id, and carries no
  // CORS header.
  const Response api = call("GET", "/api/v1/models");
  EXPECT_EQ(api.header("access-control-allow-origin"), nullptr);
  EXPECT_EQ(answer(api), json({{"models",
                                {{{"available", true},
                                  {"capabilities", {"general", "fast"}},
                                  {"endpoint", "local"},
                                  {"name", "m1"}},
                                 {{"available", true},
                                  {"capabilities", {"reasoning"}},
                                  {"endpoint", "cloud"},
                                  {"name", "m2"}}}},
                               {"status", "success"},
                               {"total_models", 2}}));

  // Reads the first endpoint's default model from a snapshot of the state's client, the client
  // that the default-model route changes.
  auto default_model = [&] {
    return rt_.block_on(fixture_.state.cloud_node->config_snapshot()).endpoints[0].default_model;
  };
  EXPECT_EQ(post("/settings/default-model", R"({"model_id":"m2"})"),
            json({{"default_model", "m2"}, {"status", "success"}}));
  EXPECT_EQ(default_model(), "m2");
  // An id that differs only in case is refused, and the earlier default stays.
  EXPECT_EQ(post("/settings/default-model", R"({"model_id":"M1"})"),
            json({{"message", "Model 'M1' not found in registry"}, {"status", "error"}}));
  EXPECT_EQ(default_model(), "m2");

  // A default endpoint name that matches no endpoint: success, nothing changes.
  fixture_.state.cloud_node = *cloud_node::CloudNode::create(
      rt_.executor(0),
      {{{"local", server_.base_url(), std::nullopt, "kept", 10, 0, true}}, "elsewhere"});
  // The state now holds a client whose default endpoint name, "elsewhere", matches no endpoint.
  // The router must be rebuilt to see it.
  rebuild_router();
  // The route still answers success, but no endpoint takes the model, so "local" keeps its default
  // "kept".
  EXPECT_EQ(post("/settings/default-model", R"({"model_id":"m1"})")["status"], "success");
  EXPECT_EQ(default_model(), "kept");
}

TEST_F(RoutesTest, MetricsCronAndCreditsAreFixedButForTheMissionCount) {
  // Everything but `mission_count` is fixed text. The node id is `local_node_id()`, and the swarm
  // size is 1 even with an empty table.
  EXPECT_EQ(body(call("GET", "/metrics")),
            R"({"mission_count":0,"node_id":")" + local_node_id() +
                R"(","roi":1.25,"status":"success","swarm_size":1,"value_generated":450.0})");
  // The coroutine takes the state by value and holds the engine's lock only while it sets three
  // objectives in the history.
  rt_.block_on([](AppState state) -> asio::awaitable<void> {
    auto engine = co_await state.mission_engine->lock();
    engine->context().objective_history = {"a", "b", "c"};
  }(fixture_.state));
  EXPECT_EQ(get("/metrics")["mission_count"], 3);
  // The metrics route and the status route derive the mission count from the same history.
  EXPECT_EQ(get("/metrics")["mission_count"], get("/status")["active_missions"]);

  EXPECT_EQ(
      body(call("GET", "/cron")),
      R"({"count":3,"jobs":[)"
      R"({"id":"cron-1","name":"System Optimization","next_run":"In 4 hours","schedule":"0 0 * * *","status":"active"},)"
      R"({"id":"cron-2","name":"Memory Tiering Daemon","next_run":"In 3 mins","schedule":"*/15 * * * *","status":"active"},)"
      R"({"id":"cron-3","name":"Cognitive Mesh Sync","next_run":"In 2 hours","schedule":"0 */6 * * *","status":"active"}],"status":"success"})");

  // An origin header is sent, yet /api/v1 routes still answer without a CORS header.
  const Response credits =
      call("GET", "/api/v1/credits", {}, {{"origin", "http://dashboard.example"}});
  EXPECT_EQ(body(credits),
            R"({"credits_remaining":10000,"credits_used_today":0,"daily_limit":10000,)"
            R"("reset_at":"2026-06-13T00:00:00Z","status":"success","tier":"free"})");
  EXPECT_EQ(credits.header("access-control-allow-origin"), nullptr);
}

TEST_F(RoutesTest, SwarmPeersDescribeTheTable) {
  const auto host = swarm_manager::read_host_name();
  ASSERT_TRUE(host);
  // With no node registered, the answer's id falls back to "tessaly-" followed by the host name,
  // and the efficiency reads 1.0.
  const std::string empty = body(call("GET", "/swarm/peers"));
  EXPECT_EQ(empty, R"({"node_id":"tessaly-)" + *host +
                       R"(","peer_count":0,"peers":[],"status":"success","swarm_state":)"
                       R"({"active_nodes":0,"completed_tasks":0,"efficiency":1.0,)"
                       R"("total_nodes":0,"total_tasks":0}})");
  rt_.block_on([](AppState state) -> asio::awaitable<void> {
    auto manager = co_await state.swarm_manager->lock();
    // "peer-b" is registered before "peer-a". The table order, not the names, decides which id the
    // answer reports as its own.
    manager->register_node({"peer-b",
                            "b",
                            {"remote_execution", "gpu"},
                            swarm_manager::NodeType::Mobile,
                            swarm_manager::NodeStatus::Online});
    manager->register_node(
        {"peer-a", "a", {}, swarm_manager::NodeType::Cloud, swarm_manager::NodeStatus::Online});
  }(fixture_.state));
  // Both paths give identical bodies and differ only in the CORS header.
  const Response covered = call("GET", "/swarm/peers");
  const Response outside = call("GET", "/api/v1/swarm/peers");
  EXPECT_EQ(body(covered), body(outside));
  EXPECT_NE(covered.header("access-control-allow-origin"), nullptr);
  EXPECT_EQ(outside.header("access-control-allow-origin"), nullptr);
  const json peers = answer(covered);
  EXPECT_EQ(peers["peer_count"], 2);
  EXPECT_EQ(peers["swarm_state"]["total_nodes"], 2);
  EXPECT_EQ(peers["swarm_state"]["active_nodes"], 2);
  // The answer's own id is the first node's, in table order.
  const std::string first = peers["peers"][0]["id"];
  EXPECT_EQ(peers["node_id"], first);
  // The other members of an entry are checked on "peer-b", the node with capabilities.
  for (const json& p : peers["peers"]) {
    if (p["id"] == "peer-b") {
      EXPECT_EQ(p, json({{"capabilities", {"remote_execution", "gpu"}},
                         {"id", "peer-b"},
                         {"name", "b"},
                         {"node_type", "Mobile"},
                         {"status", "Online"}}));
    }
  }
}

// With auth off, both key routes answer an error body with HTTP 200.
TEST_F(RoutesTest, KeyRoutesAnswerTheirErrorWhileAuthIsOff) {
  EXPECT_EQ(post("/auth/register", R"({"name":"ci"})"),
            json({{"message", "Auth is disabled. Enable in config: auth.enabled = true"},
                  {"status", "error"}}));
  EXPECT_EQ(get("/auth/keys"), json({{"message", "Auth is disabled"}, {"status", "error"}}));
  // Nothing was stored by the refused registration.
  EXPECT_TRUE(fixture_.state.auth_manager->list_keys()->empty());
  // Decoding still comes first.
  EXPECT_EQ(call("POST", "/auth/register", R"({"tier":"pro"})").status, 422);
}

TEST(KeyRoutes, RegisterAndListWithAuthOn) {
  Runtime rt(1);
  ServerFixture fixture(rt.executor(0), true, {"configured"});
  auto router = make_test_router(fixture.state);
  auto call = [&](std::string method, std::string target, std::string body) {
    std::vector<Header> headers{{"x-api-key", "configured"}};
    if (method == "POST") headers.push_back(kJson);
    const Response r = rt.block_on(router->handle(make_request(method, target, headers, body)));
    EXPECT_EQ(r.status, 200);
    return json::parse(std::get<std::string>(r.body));
  };
  EXPECT_EQ(call("GET", "/auth/keys", ""),
            json({{"count", 0}, {"keys", json::array()}, {"status", "success"}}));
  // A key is "qv_" followed by 64 hex digits. Creation times carry a "+00:00" offset and,
  // optionally, a fraction of 3, 6 or 9 digits.
  const std::regex key_form("qv_[0-9a-f]{64}");
  const std::regex offset_time(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)");
  // The tier is matched in lower case only: "pro" gives Professional and "enterprise" gives
  // Enterprise, while "Enterprise" and an absent tier give Personal. An empty name is accepted.
  const std::vector<std::pair<std::string, std::string>> tiers = {
      {R"({"name":"ci"})", "Personal"},
      {R"({"name":"ci","tier":"Enterprise"})", "Personal"},
      {R"({"name":"","tier":"pro"})", "Professional"},
      {R"({"name":"e","tier":"enterprise"})", "Enterprise"},
  };
  std::vector<std::string> keys;
  for (const auto& [request, tier] : tiers) {
    SCOPED_TRACE(request);
    const json made = call("POST", "/auth/register", request);
    EXPECT_EQ(made["status"], "success");
    EXPECT_EQ(made["tier"], tier);
    EXPECT_EQ(made["name"], json::parse(request)["name"]);
    EXPECT_TRUE(std::regex_match(made["key"].get<std::string>(), key_form)) << made["key"];
    EXPECT_TRUE(std::regex_match(made["created_at"].get<std::string>(), offset_time))
        << made["created_at"];
    // Five members: status, tier, name, key and creation time.
    EXPECT_EQ(made.size(), 5u);
    keys.push_back(made["key"]);
  }
  const json listed = call("GET", "/auth/keys", "");
  EXPECT_EQ(listed["count"], keys.size());
  ASSERT_EQ(listed["keys"].size(), keys.size());
  std::vector<std::string> previews;
  for (const json& k : listed["keys"]) {
    // A preview keeps the first 10 characters of the key ("qv_" and 7 hex digits) and adds "...",
    // 13 in all.
    EXPECT_EQ(k["key"].get<std::string>().size(), 13u);
    EXPECT_THAT(k["key"].get<std::string>(), ::testing::EndsWith("..."));
    EXPECT_EQ(k["enabled"], true);
    EXPECT_TRUE(std::regex_match(k["created_at"].get<std::string>(), offset_time));
    // None of the new keys has sent a request, so none has a last use to report.
    EXPECT_FALSE(k.contains("last_used"));
    previews.push_back(k["key"]);
  }
  for (const auto& key : keys) {
    EXPECT_THAT(previews, ::testing::Contains(key.substr(0, 10) + "..."));
  }
}

TEST(KeyRoutes, OfConcurrentFirstRegistrationsOneMakesAKey) {
  // Registration is open while no key exists; the ones that lose the first key are answered as
  // registrations after it are, with or without a key of their own.
  constexpr int kRegistrations = 20;
  // Four workers, and each request goes to `next_executor()`, so the registrations really run side
  // by side.
  Runtime rt(4);
  ServerFixture fixture(rt.executor(0), true);
  auto router = make_test_router(fixture.state);
  auto registration = [](bool with_key) {
    std::vector<Header> headers{kJson};
    if (with_key) headers.push_back({"x-api-key", "qv_unknown"});
    return make_request("POST", "/auth/register", headers, R"({"name":"first"})");
  };
  using Seen = std::pair<int, std::string>;
  auto seen = [](const Response& r) { return Seen(r.status, std::get<std::string>(r.body)); };
  std::vector<std::future<Response>> answers;
  for (int i = 0; i < kRegistrations; ++i) {
    // Odd-numbered registrations carry a key that no store holds; even ones carry none.
    answers.push_back(asio::co_spawn(rt.next_executor(), router->handle(registration(i % 2 == 1)),
                                     asio::use_future));
  }
  int made = 0;
  std::vector<std::pair<bool, Seen>> refused;
  for (int i = 0; i < kRegistrations; ++i) {
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const Seen answer = seen(answers[i].get());
    // Only a 200 with a "success" body counts as a made key. Everything else is kept with whether
    // it carried a key.
    if (answer.first == 200 && json::parse(answer.second)["status"] == "success") {
      ++made;
    } else {
      refused.emplace_back(i % 2 == 1, answer);
    }
  }
  EXPECT_EQ(made, 1);
  EXPECT_EQ(fixture.state.auth_manager->list_keys()->size(), 1U);
  // Once a key exists, a registration is refused 401 both with and without an unknown key.
  const Seen later_without_key = seen(rt.block_on(router->handle(registration(false))));
  const Seen later_with_key = seen(rt.block_on(router->handle(registration(true))));
  EXPECT_EQ(later_without_key.first, 401);
  EXPECT_EQ(later_with_key.first, 401);
  // Each loser must get exactly the answer a later registration of its kind gets, status and body
  // alike.
  for (const auto& [with_key, answer] : refused) {
    EXPECT_EQ(answer, with_key ? later_with_key : later_without_key);
  }
}

TEST(KeyRoutes, AnUnreadableRecordFailsTheListing) {
  Runtime rt(1);
  tessaly::testing::TempDir dir;
  {
    // A record that does not decode is written straight into the auth tree. The store is closed
    // before `AuthManager` opens the same directory.
    auto store = kv::Store::open(dir / "keys");
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->tree(auth::kTreeName)->put("bad", "not json"));
    ASSERT_TRUE(store->close());
  }
  ServerFixture fixture(rt.executor(0), true, {"k"});
  // Replaces the fixture's key manager with one over the store that holds the bad record, with
  // auth on.
  fixture.state.auth_manager = *auth::AuthManager::open(dir / "keys", true);
  auto router = make_test_router(fixture.state);
  const Response r =
      rt.block_on(router->handle(make_request("GET", "/auth/keys", {{"x-api-key", "k"}}, "")));
  const json got = json::parse(std::get<std::string>(r.body));
  EXPECT_EQ(got["status"], "error");
  // The listing fails as a whole, with a message prefixed by "Failed to list keys: ".
  EXPECT_THAT(got["message"].get<std::string>(), ::testing::StartsWith("Failed to list keys: "));
}

// A planner back end that waits until the test lets it go, then fails (so the keyword planner
// answers).
struct Gate {
  // Set once `decompose_mission` is about to wait, so a test knows the engine is held.
  std::atomic<bool> entered{false};
  // Counts every planning call, whether or not it waited.
  std::atomic<int> calls{0};
  // When set, planning waits on it. A timer that never expires holds planning until it is
  // cancelled.
  std::shared_ptr<asio::steady_timer> timer;
};

class GatedBrain : public mission_engine::Brain {
 public:
  explicit GatedBrain(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  // Counts the call and, with a timer, waits on it. It then always fails, so the engine's keyword
  // planner makes the plan.
  asio::awaitable<Result<std::vector<mission_engine::SubTask>>> decompose_mission(
      std::string) const override {
    ++gate_->calls;
    if (gate_->timer) {
      gate_->entered = true;
      boost::system::error_code ec;
      // The wait's error, including the abort from `timer->cancel()`, goes into `ec` instead of
      // being thrown. The call then fails in the same way it would have without a timer.
      co_await gate_->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return fail("no local model");
  }
  // Always fails, since no test here needs a model's answer.
  asio::awaitable<Result<std::string>> think(std::string) const override {
    co_return fail("no local model");
  }

 private:
  std::shared_ptr<Gate> gate_;
};

class MissionRoutesTest : public RoutesTest {
 protected:
  MissionRoutesTest() {
    // The engine gets a brain sharing `gate_`. `gate_` is a member initialized before this
    // constructor body runs, so it is already set here.
    fixture_.state.mission_engine = std::make_shared<mission_engine::SharedMissionEngine>(
        mission_engine::MissionEngine(std::make_unique<GatedBrain>(gate_)));
  }
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(MissionRoutesTest, PlansAreQueuedAndListedWithTheHistory) {
  EXPECT_EQ(body(call("GET", "/tasks")),
            R"({"pending":[],"pending_count":0,"recent":[],"recent_count":0,"status":"success"})");
  // The brain failed, so the keyword planner made a plan of one subtask for "hello", and the brain
  // was asked exactly once.
  const json planned = post("/run_inference", R"({"prompt":"hello"})");
  EXPECT_EQ(planned["status"], "success");
  EXPECT_EQ(planned["response"], "Plan formulated and queued for execution: 1 subtasks");
  const json& plan = planned["plan"];
  EXPECT_EQ(plan["main_objective"], "hello");
  ASSERT_EQ(plan["sub_tasks"].size(), 1u);
  EXPECT_EQ(planned.size(), 3u);
  EXPECT_EQ(gate_->calls, 1);
  // Sorted members inside the plan too.
  const std::string raw = body(call("POST", "/run_inference", R"({"prompt":"urgent"})"));
  // The plan's members are sorted too, so "context_tags" is the first member inside "plan".
  EXPECT_THAT(raw, ::testing::StartsWith(R"({"plan":{"context_tags":)"));

  // Every plan stores one "Mission Started: <objective>" memory.
  const auto memories = *fixture_.state.memory_store.get_all();
  std::vector<std::string> contents;
  for (const auto& m : memories) contents.push_back(m.content);
  EXPECT_THAT(contents,
              ::testing::UnorderedElementsAre("Mission Started: hello", "Mission Started: urgent"));

  const json tasks = get("/tasks");
  EXPECT_EQ(tasks["pending_count"], 2);
  EXPECT_EQ(tasks["recent_count"], 2);
  EXPECT_EQ(tasks["pending"][0], json({{"estimated_duration", plan["estimated_duration"]},
                                       {"id", plan["mission_id"]},
                                       {"objective", "hello"},
                                       {"priority", plan["priority"]},
                                       {"status", "pending"},
                                       {"sub_tasks", 1}}));
  // The "urgent" plan is queued with priority 3.
  EXPECT_EQ(tasks["pending"][1]["priority"], 3);
  // A history entry has an id of "task-rec-" plus its position, is reported completed, and carries
  // no duration and no subtasks, whatever the plan held.
  EXPECT_EQ(tasks["recent"][1], json({{"estimated_duration", 0},
                                      {"id", "task-rec-1"},
                                      {"objective", "urgent"},
                                      {"priority", 1},
                                      {"status", "completed"},
                                      {"sub_tasks", 0}}));
}

TEST_F(MissionRoutesTest, HistoryKeepsTheLastHundredWhilePlansPileUp) {
  // 101 plans: every plan stays pending, while the history keeps only the last 100.
  for (int i = 0; i < 101; ++i) {
    ASSERT_EQ(post("/run_inference", json({{"prompt", "p" + std::to_string(i)}}).dump())["status"],
              "success");
  }
  const json tasks = get("/tasks");
  EXPECT_EQ(tasks["pending_count"], 101);
  EXPECT_EQ(tasks["recent_count"], 100);
  // The oldest objective "p0" was dropped, and ids follow position in the kept history. The entry
  // at index 0, "p1", is therefore "task-rec-0".
  EXPECT_EQ(tasks["recent"][0]["id"], "task-rec-0");
  EXPECT_EQ(tasks["recent"][0]["objective"], "p1");
  EXPECT_EQ(tasks["recent"][99]["objective"], "p100");
}

TEST_F(MissionRoutesTest, AcknowledgementsCreateNothing) {
  // Building the same agent twice gives two different ids and stores nothing.
  const json a = post("/agents/build", R"({"name":"scout","mode":"fast"})");
  const json b = post("/agents/build", R"({"name":"scout","mode":"fast"})");
  EXPECT_EQ(a["message"], "Agent scout initialized");
  EXPECT_EQ(a["status"], "success");
  // The id has the form of a random (version 4) UUID.
  EXPECT_TRUE(std::regex_match(a["agent_id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")));
  EXPECT_NE(a["agent_id"], b["agent_id"]);
  // An empty workflow id is accepted just like a named one.
  for (const char* id : {"w1", ""}) {
    EXPECT_EQ(post("/workflow_execute", json({{"workflow_id", id}}).dump()),
              json({{"message", "Workflow started"}, {"status", "success"}}));
  }
  EXPECT_EQ(get("/tasks")["recent_count"], 0);
  // A build request without a mode fails decoding with 422.
  EXPECT_EQ(call("POST", "/agents/build", R"({"name":"scout"})").status, 422);
}

// A plan request holds the engine through planning: GET /tasks queues behind it, GET /health
// does not.
TEST_F(MissionRoutesTest, APlanRequestHoldsTheEngineButNotHealth) {
  // The timer belongs to worker 1 and never expires, so planning waits until the timer is
  // cancelled.
  gate_->timer = std::make_shared<asio::steady_timer>(rt_.executor(1));
  gate_->timer->expires_at(asio::steady_timer::time_point::max());
  const Router& r = router();
  auto spawn = [&](std::size_t worker, Request request) {
    return asio::co_spawn(rt_.executor(worker), r.handle(std::move(request)), asio::use_future);
  };
  // Planning runs on worker 1. The two later requests go to worker 0, so they are not stuck behind
  // it on the same thread.
  auto planning = spawn(1, make_request("POST", "/run_inference", {kJson}, R"({"prompt":"slow"})"));
  // Once the brain has entered its wait, the plan request holds the engine's lock.
  ASSERT_TRUE(tessaly::testing::eventually([&] { return gate_->entered.load(); },
                                           std::chrono::seconds(20), std::chrono::milliseconds(1)));
  auto tasks = spawn(0, make_request("GET", "/tasks"));
  auto health = spawn(0, make_request("GET", "/health"));
  // The health route answers while the engine is held, so it does not take the engine's lock.
  ASSERT_EQ(health.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(json::parse(std::get<std::string>(health.get().body))["status"], "ok");
  (void)tessaly::testing::eventually(
      [&] { return fixture_.state.mission_engine->mutex().waiting() >= 1; },
      std::chrono::seconds(20), std::chrono::milliseconds(1));
  // Exactly one request, /tasks, waits on the engine's lock, and it has not yet answered.
  EXPECT_EQ(fixture_.state.mission_engine->mutex().waiting(), 1u);
  EXPECT_NE(tasks.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  // The cancel is posted to worker 1, the executor of the timer. Planning then fails over to the
  // keyword planner and releases the lock.
  asio::post(rt_.executor(1), [timer = gate_->timer] { timer->cancel(); });
  EXPECT_EQ(json::parse(std::get<std::string>(planning.get().body))["status"], "success");
  const json listed = json::parse(std::get<std::string>(tasks.get().body));
  // /tasks ran only after the plan was queued, so it sees that plan.
  EXPECT_EQ(listed["pending_count"], 1);
  EXPECT_EQ(listed["recent"][0]["objective"], "slow");
}

// A plan request cancelled while it waits on the model, as at shutdown, ends without an answer,
// stores no memory entry and queues no plan, though the failed model call makes its planner fall
// back. (Its objective was added to the history before the model was asked, as for every plan.)
TEST_F(MissionRoutesTest, ACancelledPlanRequestStoresNothing) {
  gate_->timer = std::make_shared<asio::steady_timer>(rt_.executor(1));
  gate_->timer->expires_at(asio::steady_timer::time_point::max());
  // Bound to the spawned request, so the test can cancel it as a shutdown would.
  asio::cancellation_signal cancel;
  auto planning = asio::co_spawn(
      rt_.executor(1),
      router().handle(make_request("POST", "/run_inference", {kJson}, R"({"prompt":"cut short"})")),
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(tessaly::testing::eventually([&] { return gate_->entered.load(); },
                                           std::chrono::seconds(20), std::chrono::milliseconds(1)));
  // Terminal cancellation is emitted on worker 1, where the request and the timer run.
  asio::post(rt_.executor(1), [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  // The future must rethrow the abort rather than hold an answer.
  try {
    planning.get();
    ADD_FAILURE() << "the cancelled request answered";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // Neither the mission memory nor the fallback plan survives the cancellation.
  EXPECT_THAT(*fixture_.state.memory_store.get_all(), ::testing::IsEmpty());
  EXPECT_EQ(get("/tasks")["pending_count"], 0);
}

}  // namespace
}  // namespace tessaly::interface::server::testing
