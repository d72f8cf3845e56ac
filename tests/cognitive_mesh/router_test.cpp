/*
 * Tests CognitiveRouter over a ModelRegistry and a CloudNode backed by three fake servers. route
 * maps the task type to a capability, falls back to General entries when none match, ranks
 * candidates and tries at most three in rank order, recording each attempt's outcome in the
 * registry. route_to_model makes one attempt on a named model. route_stream picks only the best
 * candidate and records nothing. The tests also check status output and the exact router log
 * lines.
 */
#include "cognitive_mesh/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud_node/cloud_node.h"
#include "common/runtime.h"
#include "support/fake_model_server.h"
#include "support/log_capture.h"
#include "support/token_stream_items.h"

namespace tessaly::cognitive_mesh {
namespace {

using tessaly::testing::chat_reply_json;
using tessaly::testing::chunk_line;
using tessaly::testing::drain;
using tessaly::testing::FakeModelServer;
using tessaly::testing::LogCapture;
using tessaly::testing::Reply;
using tessaly::testing::stream_endpoint;
using ::testing::ElementsAre;

constexpr const char* kChat = "/v1/chat/completions";

ModelEntry entry(std::string id, std::string endpoint_name, std::vector<ModelCapability> caps) {
  ModelEntry e;
  e.id = std::move(id);
  e.display_name = e.id;
  e.endpoint_name = std::move(endpoint_name);
  e.api_model = "api-" + e.id;
  e.capabilities = std::move(caps);
  return e;
}

std::vector<std::string> ids(const std::vector<ModelEntry>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

// Events of one target, as "LEVEL message".
std::vector<std::string> events_of(const LogCapture& logs, std::string_view target) {
  std::vector<std::string> out;
  const std::string marker = " " + std::string(target) + ": ";
  for (const auto& e : logs.events()) {
    const auto at = e.find(marker);
    if (at != std::string::npos && e.find(' ') == at) {
      out.push_back(e.substr(0, at) + " " + e.substr(at + marker.size()));
    }
  }
  return out;
}

constexpr std::string_view kRouterTarget = "tessaly::cognitive_mesh::router";

// Three fake endpoints "a", "b" and "c", a fourth "off" that is disabled, and a router whose
// endpoint client knows them all. Statistics are seeded through `record_request`.
class RouterTest : public ::testing::Test {
 protected:
  // "off" points at server a but is disabled, so a never receives its requests. The router starts
  // without a node; tests call attach to give it one, and WithoutEndpointClient relies on skipping
  // that call.
  RouterTest() : rt_(2) {
    tessaly::testing::clear_proxy_environment();
    cloud_node::CloudNodeConfig config;
    config.endpoints = {stream_endpoint("a", a_.base_url()), stream_endpoint("b", b_.base_url()),
                        stream_endpoint("c", c_.base_url()),
                        stream_endpoint("off", a_.base_url(), false)};
    config.default_endpoint = "a";
    node_ = *cloud_node::CloudNode::create(rt_.next_executor(), std::move(config));
    registry_ = std::make_shared<ModelRegistry>();
    router_ = std::make_shared<CognitiveRouter>(registry_);
  }

  void add(ModelEntry e) { rt_.block_on(registry_->register_model(std::move(e))); }
  void seed(const std::string& id, bool success, std::uint64_t latency) {
    rt_.block_on(registry_->record_request(id, success, latency));
  }
  void attach() { rt_.block_on(router_->set_cloud_node(node_)); }
  ModelEntry get(const std::string& id) { return *rt_.block_on(registry_->get(id)); }
  Result<RoutingResult> route(std::string prompt, std::string task_type) {
    return rt_.block_on(router_->route(std::move(prompt), std::move(task_type)));
  }

  // The servers are declared first, so they are destroyed after the node and the runtime.
  FakeModelServer a_, b_, c_;
  Runtime rt_;
  std::shared_ptr<cloud_node::CloudNode> node_;
  std::shared_ptr<ModelRegistry> registry_;
  std::shared_ptr<CognitiveRouter> router_;
};

TEST_F(RouterTest, TriesCandidatesInRankOrderAndRecordsEachAttempt) {
  // Ranked: fast (never tried, 0 ms), slow (never failed, 40 ms), flaky (failed once).
  add(entry("flaky", "a", {ModelCapability::Coding}));
  add(entry("slow", "b", {ModelCapability::Reasoning, ModelCapability::Coding}));
  add(entry("fast", "c", {ModelCapability::Coding}));
  seed("flaky", false, 5);
  seed("slow", true, 40);
  a_.on(kChat, Reply::json(200, chat_reply_json("from a")));
  b_.on(kChat, Reply::json(200, chat_reply_json("from b")));
  c_.on(kChat, Reply::text(500, "overloaded"));
  attach();
  // The debug filter makes the per-attempt "Attempt n/3" lines visible.
  LogCapture logs(*log::Filter::parse("tessaly::cognitive_mesh=debug"));

  // "Coding" maps to the Coding capability despite the capital letter.
  auto result = route("write a parser", "Coding");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->model_id, "slow");
  EXPECT_EQ(result->endpoint_name, "b");
  EXPECT_EQ(result->task_type, "Coding");
  EXPECT_EQ(result->capability, "Reasoning");  // the entry's first, not the task's
  EXPECT_EQ(result->response, "from b");
  // Set because the answer came from a candidate after the first.
  EXPECT_TRUE(result->fallback_used);
  EXPECT_TRUE(result->latency_ms.has_value());

  EXPECT_EQ(c_.request_count(kChat), 1U);
  EXPECT_EQ(b_.request_count(kChat), 1U);
  EXPECT_EQ(a_.request_count(kChat), 0U);
  EXPECT_EQ(nlohmann::json::parse(b_.requests().at(0).body),
            nlohmann::json::parse(
                R"({"model":"api-slow","messages":[{"role":"user","content":"write a parser"}],)"
                R"("stream":false})"));

  const ModelEntry fast = get("fast");
  EXPECT_EQ(fast.request_count, 1U);
  EXPECT_EQ(fast.failure_count, 1U);
  const ModelEntry slow = get("slow");
  // One seeded request plus this successful attempt.
  EXPECT_EQ(slow.request_count, 2U);
  EXPECT_EQ(slow.failure_count, 0U);
  EXPECT_EQ(get("flaky").request_count, 1U);

  const std::string url = c_.base_url() + kChat;
  EXPECT_THAT(
      events_of(logs, kRouterTarget),
      ElementsAre("INFO Routing prompt (task_type=Coding, capability=Coding): write a parser",
                  "DEBUG Attempt 1/3: model=fast",
                  "WARN CloudNode request failed for model 'fast': Request to '" + url +
                      "' failed: status 500 Internal Server Error \xE2\x80\x94 overloaded",
                  "WARN Model 'fast' failed, trying next fallback (attempt 1/3)",
                  "DEBUG Attempt 2/3: model=slow"));
}

TEST_F(RouterTest, EqualStatisticsAreTriedInRegistrationOrder) {
  add(entry("zeta", "c", {ModelCapability::General}));
  add(entry("alpha", "a", {ModelCapability::General}));
  add(entry("mid", "b", {ModelCapability::General}));
  c_.on(kChat, Reply::text(500, "down"));
  a_.on(kChat, Reply::json(200, chat_reply_json("alpha answers")));
  attach();
  // All three are untried with zero latency, so zeta, on the failing server c, is tried first and
  // alpha answers next; mid is never reached.
  auto result = route("hi", "general");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->model_id, "alpha");
  EXPECT_EQ(c_.request_count(kChat), 1U);
  EXPECT_EQ(b_.request_count(kChat), 0U);
}

TEST_F(RouterTest, StopsAfterThreeAttempts) {
  for (const char* id : {"m1", "m2", "m3", "m4", "m5"})
    add(entry(id, "a", {ModelCapability::Fast}));
  a_.on(kChat, Reply::text(503, "busy"));
  attach();
  LogCapture logs;

  auto result = route("hi", "chat");
  ASSERT_FALSE(result.has_value());
  // The count in the message is the three attempts made, not the five registered Fast models.
  EXPECT_EQ(result.error().message(), "All 3 candidate models failed for task type 'chat'");
  EXPECT_EQ(a_.request_count(kChat), 3U);
  for (const char* id : {"m1", "m2", "m3"}) {
    EXPECT_EQ(get(id).failure_count, 1U) << id;
  }
  for (const char* id : {"m4", "m5"}) {
    EXPECT_EQ(get(id).request_count, 0U) << id;
  }
  const auto events = events_of(logs, kRouterTarget);
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const std::string& e) {
                            return e.starts_with("WARN Model '") &&
                                   e.find("failed, trying next fallback") != std::string::npos;
                          }),
            3);
  EXPECT_THAT(events.back(), "WARN Model 'm3' failed, trying next fallback (attempt 3/3)");
}

TEST_F(RouterTest, FallsBackToGeneralEntries) {
  add(entry("general", "a", {ModelCapability::Fast, ModelCapability::General}));
  a_.on(kChat, Reply::json(200, chat_reply_json("")));  // an empty content is an answer
  attach();
  LogCapture logs;

  // "story" maps to Creative, which no entry has, so the General list is used.
  auto result = route("a poem", "story");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->model_id, "general");
  EXPECT_EQ(result->response, "");
  // The entry's first capability is reported, even though it was chosen from the General list.
  EXPECT_EQ(result->capability, "Fast");
  EXPECT_TRUE(result->fallback_used);  // first attempt, but from the General list
  EXPECT_THAT(events_of(logs, kRouterTarget),
              ElementsAre("INFO Routing prompt (task_type=story, capability=Creative): a poem",
                          "WARN No models found for capability Creative, falling back to general"));
}

TEST_F(RouterTest, NoCandidateAtAll) {
  add(entry("coder", "a", {ModelCapability::Coding}));
  attach();
  LogCapture logs;
  // "vision" maps to Multimodal, and no General entry exists either, so there are no candidates
  // and no request.
  auto result = route("look", "vision");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "All 0 candidate models failed for task type 'vision'");
  EXPECT_TRUE(logs.contains("No models found for capability Multimodal, falling back to general"));
  EXPECT_EQ(a_.request_count(), 0U);
}

TEST_F(RouterTest, FailedAttemptsOfEveryKind) {
  // Unknown endpoint, disabled endpoint, empty choice list: each a recorded failure.
  add(entry("ghost", "nowhere", {ModelCapability::General}));
  add(entry("disabled", "off", {ModelCapability::General}));
  add(entry("empty", "b", {ModelCapability::General}));
  b_.on(kChat, Reply::json(200, R"({"id":"x","object":"chat.completion","created":1,)"
                                R"("model":"m","choices":[]})"));
  attach();
  LogCapture logs;
  auto result = route("hello", "general");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "All 3 candidate models failed for task type 'general'");
  // An unknown endpoint, a disabled endpoint and an empty choices list each count as one failed
  // request.
  for (const char* id : {"ghost", "disabled", "empty"}) EXPECT_EQ(get(id).failure_count, 1U);
  const auto events = events_of(logs, kRouterTarget);
  EXPECT_THAT(events, ::testing::Contains("WARN CloudNode request failed for model 'ghost': "
                                          "Endpoint 'nowhere' not found"));
  EXPECT_THAT(events, ::testing::Contains("WARN CloudNode request failed for model 'disabled': "
                                          "Endpoint 'off' is disabled"));
  // A reply without choices is no answer, and no reason is logged for it.
  EXPECT_THAT(events, ::testing::Not(::testing::Contains(
                          ::testing::HasSubstr("CloudNode request failed for model 'empty'"))));
}

TEST_F(RouterTest, WithoutEndpointClient) {
  add(entry("m1", "a", {ModelCapability::General}));
  add(entry("m2", "a", {ModelCapability::General}));
  LogCapture logs;
  // Without attach, every candidate is still tried and recorded as a failure, and the missing node
  // is logged.
  auto result = route("hello", "general");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "All 2 candidate models failed for task type 'general'");
  EXPECT_EQ(get("m1").failure_count, 1U);
  EXPECT_EQ(get("m2").failure_count, 1U);
  EXPECT_TRUE(
      logs.contains("WARN tessaly::cognitive_mesh::router: No CloudNode attached to "
                    "router \xE2\x80\x94 cannot execute"));

  // route_stream fails at once instead, without recording anything.
  auto stream = rt_.block_on(router_->route_stream("hello", "general"));
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message(), "No CloudNode attached to router \xE2\x80\x94 cannot stream");
  EXPECT_EQ(a_.request_count(), 0U);
}

TEST_F(RouterTest, RouteToModel) {
  add(entry("bare", "a", {}));
  add(entry("coder", "a", {ModelCapability::Coding, ModelCapability::General}));
  add(entry("broken", "b", {ModelCapability::General}));
  ModelEntry offline = entry("offline", "a", {ModelCapability::General});
  offline.status = ModelStatus::Offline;
  add(offline);
  a_.on(kChat, Reply::json(200, chat_reply_json("manual answer")));
  b_.on(kChat, Reply::text(404, "no such model"));
  attach();
  LogCapture logs;

  // The entry's first capability is reported ("General" when it lists none), never one derived
  // from a task type.
  struct Answered {
    std::string id;
    std::string capability;
  };
  // route_to_model reports task type "manual" and never sets fallback_used.
  const Answered answered[] = {{"bare", "General"}, {"coder", "Coding"}};
  for (const auto& c : answered) {
    auto ok = rt_.block_on(router_->route_to_model(c.id, "hi"));
    ASSERT_TRUE(ok.has_value()) << c.id << ": " << ok.error().message();
    EXPECT_EQ(ok->model_id, c.id);
    EXPECT_EQ(ok->endpoint_name, "a");
    EXPECT_EQ(ok->task_type, "manual");
    EXPECT_EQ(ok->capability, c.capability);
    EXPECT_EQ(ok->response, "manual answer");
    EXPECT_FALSE(ok->fallback_used);
    EXPECT_EQ(get(c.id).request_count, 1U);
    EXPECT_TRUE(
        logs.contains("INFO tessaly::cognitive_mesh::router: Manually routing to model: " + c.id));
  }

  struct Case {
    std::string id;
    std::string error;
    std::uint64_t recorded;
  };
  // A missing or offline model is refused before any request, so nothing is recorded. "broken"
  // gets one real attempt, which counts as one request and one failure.
  const Case cases[] = {
      {"nobody", "Model 'nobody' not found in registry", 0},
      {"offline", "Model 'offline' is offline", 0},
      {"broken", "Model 'broken' failed to produce a response", 1},
  };
  for (const auto& c : cases) {
    auto r = rt_.block_on(router_->route_to_model(c.id, "hi"));
    ASSERT_FALSE(r.has_value()) << c.id;
    EXPECT_EQ(r.error().message(), c.error);
    if (c.id != "nobody") {
      EXPECT_EQ(get(c.id).request_count, c.recorded) << c.id;
      EXPECT_EQ(get(c.id).failure_count, c.recorded) << c.id;
    }
  }
  EXPECT_EQ(b_.request_count(kChat), 1U);  // one attempt, no fallback to another model
  // Only "bare" and "coder" reached server a.
  EXPECT_EQ(a_.request_count(kChat), 2U);
}

TEST_F(RouterTest, RouteStreamUsesTheBestCandidateOnlyAndRecordsNothing) {
  add(entry("second", "a", {ModelCapability::General}));
  add(entry("best", "b", {ModelCapability::General}));
  seed("second", true, 30);
  seed("best", true, 10);
  b_.on(kChat, Reply::stream({chunk_line("Hel"), chunk_line("lo"), "data: [DONE]\n\n"}));
  attach();
  LogCapture logs;

  // "image" maps to Multimodal, so the General list is used; "best" wins because both rate 1.0 and
  // its 10 ms is below 30 ms.
  auto routed = rt_.block_on(router_->route_stream("hi there", "image"));
  ASSERT_TRUE(routed.has_value()) << routed.error().message();
  EXPECT_EQ(routed->model_id, "best");
  EXPECT_EQ(routed->endpoint_name, "b");
  EXPECT_FALSE(routed->fallback_used);  // also after the General fallback
  EXPECT_EQ(b_.request_count(), 0U);    // nothing is sent before the first pull

  EXPECT_THAT(drain(rt_, routed->stream), ElementsAre("token: Hel", "token: lo", "done"));
  ASSERT_EQ(b_.request_count(kChat), 1U);
  EXPECT_EQ(nlohmann::json::parse(b_.requests().at(0).body),
            nlohmann::json::parse(
                R"({"model":"api-best","messages":[{"role":"user","content":"hi there"}],)"
                R"("stream":true})"));
  EXPECT_EQ(a_.request_count(), 0U);
  // Neither the stream nor its tokens update the registry statistics.
  EXPECT_EQ(get("best").request_count, 1U);  // only the seeded attempt
  EXPECT_EQ(get("second").request_count, 1U);
  EXPECT_THAT(
      events_of(logs, kRouterTarget),
      ElementsAre("INFO Route-stream prompt (task_type=image, capability=Multimodal): hi there",
                  "WARN No models for capability Multimodal, falling back to general",
                  "INFO Route-stream using model 'best' (fallback=false)"));
}

TEST_F(RouterTest, RouteStreamFallsBackToOnePlainRequest) {
  add(entry("only", "a", {ModelCapability::Coding}));
  a_.script(kChat, {Reply::text(404, "no stream"), Reply::json(200, chat_reply_json("whole"))});
  attach();
  auto routed = rt_.block_on(router_->route_stream("hi", "code"));
  ASSERT_TRUE(routed.has_value()) << routed.error().message();
  // The plain-request fallback happens inside the stream, so one token comes back with no "done".
  EXPECT_THAT(drain(rt_, routed->stream), ElementsAre("token: whole"));
  EXPECT_EQ(a_.request_count(kChat), 2U);
  EXPECT_EQ(get("only").request_count, 0U);
}

TEST_F(RouterTest, AnAttemptHoldsOnlyTheSlotAcrossItsCall) {
  add(entry("slow", "a", {ModelCapability::General}));
  Reply delayed = Reply::json(200, chat_reply_json("late"));
  // The 1500 ms delay keeps the attempt in flight while the checks below run.
  delayed.delay = std::chrono::milliseconds(1500);
  a_.on(kChat, delayed);
  attach();
  auto routing =
      asio::co_spawn(rt_.next_executor(), router_->route("hi", "general"), asio::use_future);
  ASSERT_TRUE(a_.wait_for_requests(1, std::chrono::seconds(5)));
  // The registry stays free while the call is in flight...
  rt_.block_on(registry_->record_request("slow", true, 7));
  // The recorded request completed while the attempt was still in flight, so the registry is not
  // locked across the call.
  EXPECT_EQ(get("slow").request_count, 1U);
  EXPECT_EQ(routing.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // ...but replacing the endpoint client waits for the attempt to end.
  auto replacing =
      asio::co_spawn(rt_.next_executor(), router_->set_cloud_node(node_), asio::use_future);
  // set_cloud_node must still be pending 200 ms later, so it waits for the attempt in flight.
  EXPECT_EQ(replacing.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ASSERT_EQ(routing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(routing.get().has_value());
  EXPECT_EQ(replacing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The manual record plus the attempt's success.
  EXPECT_EQ(get("slow").request_count, 2U);
}

TEST_F(RouterTest, RouteStreamWithoutCandidates) {
  attach();
  auto routed = rt_.block_on(router_->route_stream("hi", "code"));
  ASSERT_FALSE(routed.has_value());
  // With no entries at all, route_stream fails before opening any stream.
  EXPECT_EQ(routed.error().message(), "No candidate models available for task type 'code'");
}

TEST_F(RouterTest, StatusListsIdsPerWordUnranked) {
  add(entry("g2", "a", {ModelCapability::General}));
  add(entry("g1", "a", {ModelCapability::General, ModelCapability::Coding}));
  seed("g2", false, 1);
  const RouterStatus s = rt_.block_on(router_->status());
  nlohmann::ordered_json j = s;
  // Keys follow the capability enum order, and ids appear in registration order: g2 leads General
  // even though it has failed once, because this table is not ranked.
  EXPECT_EQ(j["routing_table"].dump(),
            R"({"reasoning":[],"coding":["g1"],"fast":[],"creative":[],"general":["g2","g1"],)"
            R"("multimodal":[]})");
  EXPECT_EQ(
      j["config"].dump(),
      R"({"default_task_type":"general","max_fallback_depth":3,"auto_disable_degraded":true})");
  EXPECT_EQ(s.registry.total_models, 2U);
  EXPECT_THAT(ids(s.registry.models), ElementsAre("g2", "g1"));
}

TEST_F(RouterTest, PromptPreviewInLogLines) {
  add(entry("m", "a", {ModelCapability::General}));
  a_.on(kChat, Reply::json(200, chat_reply_json("ok")));
  attach();
  LogCapture logs;
  // 79 ASCII bytes, then a two-byte character spanning bytes 80 and 81.
  const std::string prompt = std::string(79, 'x') + "\xC3\xA9" + " and more";
  ASSERT_TRUE(route(prompt, "general").has_value());
  EXPECT_EQ(events_of(logs, kRouterTarget).at(0),
            "INFO Routing prompt (task_type=general, capability=General): " + std::string(79, 'x'));
}

}  // namespace
}  // namespace tessaly::cognitive_mesh
