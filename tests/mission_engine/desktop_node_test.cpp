/*
 * Builds DesktopNode instances from an engine whose model port refuses, a fresh swarm manager, one
 * shared memory store and a given HybridSecurityManager. The tests check node identity and
 * capabilities, then run a node briefly and compare its startup log lines. run_for races
 * node.run() against a steady timer with the awaitable || operator, so the node's coroutine is
 * cancelled once the timer fires. The security cases differ in the post-quantum flag and whether
 * the health check ran before the node was built.
 */
#include "mission_engine/desktop_node.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "brain_fixture.h"
#include "support/fake_model_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tessaly::mission_engine {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using testing::FakeModelServer;
using testing::Reply;

class DesktopNodeTest : public BrainTest {
 protected:
  // Each node gets its own engine and swarm manager but a copy of the one store handle.
  DesktopNode make_node(security::HybridSecurityManager security) {
    return {
        std::make_shared<SharedMissionEngine>(MissionEngine(brain_at(refused_port()))),
        std::make_shared<AsyncLocked<swarm_manager::SwarmManager>>(swarm_manager::SwarmManager()),
        store_.value(),  // throws, failing the test, when the store did not open
        std::move(security), messaging_gateway::MessagingGateway()};
  }

  // Runs the node until `stop_after` has passed, then cancels it.
  void run_for(const DesktopNode& node, std::chrono::milliseconds stop_after) {
    runtime_.block_on([&]() -> asio::awaitable<void> {
      asio::steady_timer stop(co_await asio::this_coro::executor, stop_after);
      // The || operator finishes when either side completes and cancels the other, so this returns
      // after stop_after even though run() keeps looping.
      co_await (node.run() || stop.async_wait(asio::use_awaitable));
    }());
  }

  // dir_ is declared before store_ so the directory exists when store_'s initializer builds the
  // path inside it.
  testing::TempDir dir_;
  // One open store; every node gets a copy of the handle.
  Result<memory_store::MemoryStore> store_ =
      memory_store::MemoryStore::with_storage_path((dir_ / "memory.db").string());
};

TEST_F(DesktopNodeTest, OwnRecord) {
  testing::LogCapture quiet(log::Filter::nothing());
  // PQ off and an empty URL give a classical manager.
  const DesktopNode a = make_node(security::HybridSecurityManager(
      security::SecurityManager(), false, "", runtime_.next_executor()));
  const DesktopNode b = make_node(security::HybridSecurityManager(
      security::SecurityManager(), false, "", runtime_.next_executor()));
  EXPECT_EQ(a.info().name, "Desktop Node");
  EXPECT_EQ(a.info().capabilities,
            (std::vector<std::string>{"local_llm_execution", "tool_execution",
                                      "swarm_orchestration", "vector_memory"}));
  EXPECT_EQ(a.info().node_type, swarm_manager::NodeType::Desktop);
  EXPECT_EQ(a.info().status, swarm_manager::NodeStatus::Online);
  EXPECT_EQ(a.info().id.size(), 36U);
  // Every node gets its own 36-character id.
  EXPECT_NE(a.info().id, b.info().id);
}

TEST_F(DesktopNodeTest, RunLogsItsStartLinesThenChecksUntilCancelled) {
  // The fake server answers /health with 200 and an empty JSON object.
  FakeModelServer zarnet;
  zarnet.on("/health", Reply::json(200, "{}"));
  struct Case {
    std::string name;
    bool pq;
    std::string url;
    bool check;
    std::string security_line;
  };
  // The PQ flag picks the Hybrid or Classical label; only the case whose health check already ran
  // reports healthy.
  const std::vector<Case> cases = {
      {"classical", false, "", false,
       "Security: Classical (AES-256-GCM) (PQ: false, Zarnet: unavailable)"},
      {"hybrid, not checked", true, zarnet.base_url(), false,
       "Security: Hybrid (PQ + Classical fallback) (PQ: true, Zarnet: unavailable)"},
      {"hybrid, healthy", true, zarnet.base_url(), true,
       "Security: Hybrid (PQ + Classical fallback) (PQ: true, Zarnet: healthy)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    security::HybridSecurityManager security(security::SecurityManager(), c.pq, c.url,
                                             runtime_.next_executor());
    // The health check completes before the node is built, so the node's start line shows its
    // result.
    if (c.check) runtime_.block_on(security.check_zarnet_health());
    const DesktopNode node = make_node(std::move(security));
    // Captures only the desktop_node target at debug, so other modules' lines stay out of the
    // list.
    testing::LogCapture log(*log::Filter::parse("tessaly::mission_engine::desktop_node=debug"));
    const auto started = std::chrono::steady_clock::now();
    run_for(node, std::chrono::milliseconds(50));
    // Cancellation must take effect promptly, not after a full check cycle.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

    const std::string t = "INFO tessaly::mission_engine::desktop_node: ";
    const std::vector<std::string> expected = {
        t + "Starting Desktop Node: " + node.info().id,
        t + "Node capabilities: [\"local_llm_execution\", \"tool_execution\", "
            "\"swarm_orchestration\", \"vector_memory\"]",
        t + c.security_line,
        t + "Messaging: 0 active channels",
        t + "Starting message listener...",
        t + "Message listener started - listening on all channels",
        ("DEBUG tessaly::mission_engine::desktop_node: Checking for pending tasks in shared "
         "engine..."),
    };
    // The list must match exactly, so only the start lines and a single pending-task check may
    // appear within the 50 ms run.
    EXPECT_EQ(log.events(), expected);
  }
}

}  // namespace
}  // namespace tessaly::mission_engine
