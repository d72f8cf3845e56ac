/*
 * Tests CloudNode's health probing and default-model updates against a FakeModelServer on
 * loopback. Each test builds a node through the NodeTest fixture and runs check_health,
 * health_snapshot or set_default_model to completion with block_on. It then checks the
 * per-endpoint results in configuration order and the requests the fake server recorded. The last
 * test instead spawns probes and an update side by side and watches config_waiters. This shows
 * that an update waits for a probe in progress, and that a probe arriving after the update waits
 * for it in turn.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "node_fixture.h"

namespace tessaly::cloud_node {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using testing::FakeModelServer;
using testing::Reply;

// Every configured endpoint yields one result in configuration order, including the disabled one.
// A refused connection has no latency, while 401 and 404 replies are unavailable but still timed.
// Bodies that do not decode as a listing ("junk", and "partial" whose entry lacks owned_by) count
// as available and report the endpoint's default model instead.
TEST_F(NodeTest, ProbesEveryEndpointInOrder) {
  FakeModelServer server;
  server.on("/two/v1/models", Reply::json(200, testing::models_json({"m-b", "m-a"})));
  server.on("/none/v1/models", Reply::json(200, R"({"data":[]})"));
  server.on("/401/v1/models", Reply::text(401, "no"));
  server.on("/404/v1/models", Reply::text(404, "no"));
  server.on("/junk/v1/models", Reply::json(200, "<html>"));
  server.on("/partial/v1/models",
            Reply::json(200, R"({"data":[{"id":"x","object":"model","created":1}]})"));
  auto off = endpoint("off", server.base_url() + "/two");
  off.enabled = false;
  // The trailing slash in this base URL still lands on /two/v1/models, as the count of 2 checked
  // below shows.
  auto keyed = endpoint("keyed", server.base_url() + "/two/");
  testing::RefusingPort refusing;
  keyed.api_key = "sk-probe";
  auto n = node({
      endpoint("two", server.base_url() + "/two"),
      endpoint("none", server.base_url() + "/none"),
      endpoint("refused", fmt::format("http://127.0.0.1:{}", refusing.port())),
      endpoint("401", server.base_url() + "/401"),
      endpoint("404", server.base_url() + "/404"),
      endpoint("junk", server.base_url() + "/junk"),
      endpoint("partial", server.base_url() + "/partial"),
      off,
      keyed,
  });
  // Taken before probing, so each last_check must be at or after it, and each must also be no
  // earlier than the previous endpoint's.
  const auto before = now_utc();
  auto results = rt_.block_on(n->check_health());
  // available, whether latency_ms is set, and the model ids expected for each endpoint, in the
  // same order as the node's endpoints.
  struct Expect {
    const char* name;
    bool available;
    bool latency;
    std::vector<std::string> models;
  } expected[] = {
      {"two", true, true, {"m-b", "m-a"}},
      {"none", true, true, {}},
      {"refused", false, false, {}},
      {"401", false, true, {}},
      {"404", false, true, {}},
      {"junk", true, true, {"dflt-model"}},
      {"partial", true, true, {"dflt-model"}},
      {"off", false, false, {}},
      {"keyed", true, true, {"m-b", "m-a"}},
  };
  ASSERT_EQ(results.size(), std::size(expected));
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    EXPECT_EQ(r.name, expected[i].name);
    EXPECT_EQ(r.available, expected[i].available) << r.name;
    EXPECT_EQ(r.latency_ms.has_value(), expected[i].latency) << r.name;
    EXPECT_EQ(r.models, expected[i].models) << r.name;
    EXPECT_GE(r.last_check, before) << r.name;
    if (i > 0) {
      EXPECT_GE(r.last_check, results[i - 1].last_check);
    }
  }
  // The disabled endpoint was not asked; the keyed one carried its key.
  auto recs = server.requests();
  // Only "two" and "keyed" asked this path; "off" points at it too but is disabled.
  EXPECT_EQ(server.request_count("/two/v1/models"), 2U);
  // The last recorded request comes from "keyed", the last endpoint probed.
  EXPECT_EQ(recs.back().header("Authorization"), "Bearer sk-probe");
  EXPECT_EQ(recs.back().method, "GET");

  // results[2] is "refused": its JSON keeps latency_ms as an explicit null and writes name,
  // available, latency_ms, last_check in that order.
  auto json = to_json(results[2]);
  EXPECT_THAT(json.dump(),
              ::testing::StartsWith(
                  R"({"name":"refused","available":false,"latency_ms":null,"last_check":")"));
}

// The endpoints keep the fixture's 10 s timeout, so the five-second limit comes from the probe
// itself. The delayed reply ends unavailable and untimed. The stalled reply is reported available
// with the fallback model and a latency under 5000 ms.
TEST_F(NodeTest, ProbeTimeOutIsFiveSecondsForHeadAndBody) {
  FakeModelServer server;
  Reply no_head = Reply::json(200, testing::models_json({"x"}));
  no_head.delay = milliseconds(8000);
  server.on("/no-head/v1/models", no_head);
  Reply no_body = Reply::json(200, testing::models_json({"x"}));
  no_body.stall = milliseconds(8000);
  server.on("/no-body/v1/models", no_body);
  auto n = node({endpoint("no-head", server.base_url() + "/no-head"),
                 endpoint("no-body", server.base_url() + "/no-body")});
  const auto start = std::chrono::steady_clock::now();
  auto results = rt_.block_on(n->check_health());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(results.size(), 2U);
  EXPECT_FALSE(results[0].available);
  EXPECT_FALSE(results[0].latency_ms.has_value());
  EXPECT_TRUE(results[1].available);
  EXPECT_THAT(results[1].models, ElementsAre("dflt-model"));
  EXPECT_LT(results[1].latency_ms.value_or(99999), 5000U);
  // 14 s leaves room for two five-second limits in turn (10 s) but not for both 8000 ms waits in
  // turn (16 s).
  EXPECT_LT(took, std::chrono::seconds(14));
}

// Two endpoints share one name, so check_health returns two results but the map keeps one entry,
// the one probed last ("second"). Before any probe the map is empty.
TEST_F(NodeTest, HealthMapKeepsTheLastRecordPerName) {
  FakeModelServer server;
  server.on("/a/v1/models", Reply::json(200, testing::models_json({"first"})));
  server.on("/b/v1/models", Reply::json(200, testing::models_json({"second"})));
  auto n = node(
      {endpoint("same", server.base_url() + "/a"), endpoint("same", server.base_url() + "/b")});
  EXPECT_TRUE(rt_.block_on(n->health_snapshot()).empty());
  auto results = rt_.block_on(n->check_health());
  ASSERT_EQ(results.size(), 2U);
  auto map = rt_.block_on(n->health_snapshot());
  ASSERT_EQ(map.size(), 1U);
  EXPECT_THAT(map.at("same").models, ElementsAre("second"));
}

// "main" names two endpoints, and only the first is changed. The fake server's body is not a
// listing, so the next probe of that endpoint reports the new default model as its only model.
TEST_F(NodeTest, SetDefaultModelChangesOnlyTheFirstNamedEndpoint) {
  FakeModelServer server;
  server.on("/v1/models", Reply::json(200, "not a listing"));
  auto n = node({endpoint("main", server.base_url()), endpoint("main", server.base_url()),
                 endpoint("other", server.base_url())},
                "main");
  rt_.block_on(n->set_default_model("new-model"));
  auto cfg = rt_.block_on(n->config_snapshot());
  EXPECT_EQ(cfg.endpoints[0].default_model, "new-model");
  EXPECT_EQ(cfg.endpoints[1].default_model, "dflt-model");
  EXPECT_EQ(cfg.endpoints[2].default_model, "dflt-model");
  // A later probe with an undecodable listing reports the new name.
  auto results = rt_.block_on(n->check_health());
  EXPECT_THAT(results[0].models, ElementsAre("new-model"));

  // With a default endpoint name that matches nothing, set_default_model leaves the whole
  // configuration equal to before.
  auto unnamed = node({endpoint("main", server.base_url())}, "missing");
  const auto before = rt_.block_on(unnamed->config_snapshot());
  rt_.block_on(unnamed->set_default_model("ignored"));
  EXPECT_EQ(rt_.block_on(unnamed->config_snapshot()), before);
}

// Waits (at most five seconds) until `n` tasks queue for the configuration lock.
bool wait_for_waiters(const CloudNode& n, std::size_t count) {
  // Polls by yielding rather than sleeping. The check is for exact equality, so more waiters than
  // count also return false.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (n.config_waiters() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  return n.config_waiters() == count;
}

TEST_F(NodeTest, AProbeInProgressMakesTheDefaultModelUpdateWait) {
  FakeModelServer server;
  Reply slow = Reply::json(200, "undecodable");
  slow.delay = milliseconds(2000);
  // The first probe gets a 2000 ms delayed reply, which keeps it inside check_health while the
  // update and second probe are spawned; the second probe gets an immediate reply.
  server.script("/v1/models", {slow, Reply::json(200, "undecodable")});
  auto n = node({endpoint("main", server.base_url())}, "main");

  auto first = asio::co_spawn(rt_.next_executor(), n->check_health(), asio::use_future);
  // Waiting for the server to see the request makes sure the first probe has started before the
  // update is spawned.
  ASSERT_TRUE(server.wait_for_requests(1, milliseconds(5000)));
  auto update = asio::co_spawn(rt_.next_executor(), n->set_default_model("new"), asio::use_future);
  // The writer queues behind the probe's read lock...
  ASSERT_TRUE(wait_for_waiters(*n, 1));
  // ...and a probe arriving now queues behind the writer.
  auto second = asio::co_spawn(rt_.next_executor(), n->check_health(), asio::use_future);
  ASSERT_TRUE(wait_for_waiters(*n, 2));
  // The update is still blocked while the first probe's reply is delayed.
  EXPECT_EQ(update.wait_for(milliseconds(0)), std::future_status::timeout);

  // Collected in completion order: probe, update, then the probe that queued behind the update.
  auto first_results = first.get();
  update.get();
  auto second_results = second.get();
  // The first probe saw the old model, the one after the writer the new one.
  EXPECT_THAT(first_results.at(0).models, ElementsAre("dflt-model"));
  EXPECT_THAT(second_results.at(0).models, ElementsAre("new"));
}

}  // namespace
}  // namespace tessaly::cloud_node
