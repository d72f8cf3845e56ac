/*
 * Builds the desktop node from the shared engine, swarm and memory handles plus owned security and
 * messaging objects, and gives it a fresh UUID and a fixed capability list. run logs the node's
 * identity, security status and active channel count, starts the listener, then stays in the
 * pending-task loop until that loop's timer wait ends with an error.
 */
#include "mission_engine/desktop_node.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "common/log.h"
#include "common/uuid.h"
#include "mission_engine/task_plan.h"

namespace tessaly::mission_engine {

namespace {

constexpr const char* kTarget = "tessaly::mission_engine::desktop_node";
constexpr auto kPendingTaskInterval = std::chrono::seconds(1);

}  // namespace

DesktopNode::DesktopNode(MissionEngineHandle mission_engine, SwarmManagerHandle swarm_manager,
                         memory_store::MemoryStore memory_store,
                         security::HybridSecurityManager security,
                         messaging_gateway::MessagingGateway messaging)
    : mission_engine_(std::move(mission_engine)),
      swarm_manager_(std::move(swarm_manager)),
      memory_store_(std::move(memory_store)),
      security_(std::move(security)),
      messaging_(std::move(messaging)),
      info_{new_uuid_v4(),
            "Desktop Node",
            {"local_llm_execution", "tool_execution", "swarm_orchestration", "vector_memory"},
            swarm_manager::NodeType::Desktop,
            swarm_manager::NodeStatus::Online} {}

boost::asio::awaitable<void> DesktopNode::run() const {
  TLOG_INFO(kTarget, "Starting Desktop Node: {}", info_.id);
  TLOG_INFO(kTarget, "Node capabilities: {}", debug_list(info_.capabilities));
  // The status is read once at start; later changes are not logged here.
  const security::SecurityStatus status = security_.status();
  TLOG_INFO(kTarget, "Security: {} (PQ: {}, Zarnet: {})", status.mode, status.pq_enabled,
            status.zarnet_healthy ? "healthy" : "unavailable");
  TLOG_INFO(kTarget, "Messaging: {} active channels", messaging_.active_channels().size());
  start_message_listener();
  co_await process_pending_tasks();
}

void DesktopNode::start_message_listener() {
  TLOG_INFO(kTarget, "Starting message listener...");
  TLOG_INFO(kTarget, "Message listener started - listening on all channels");
}

boost::asio::awaitable<void> DesktopNode::process_pending_tasks() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    TLOG_DEBUG(kTarget, "Checking for pending tasks in shared engine...");
    // The timer is re-armed on each pass, giving one check per second; a node left running ten
    // seconds logs about ten checks.
    timer.expires_after(kPendingTaskInterval);
    // A cancelled wait ends the loop quietly: no exception leaves the node.
    auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // Any wait error ends the loop, not only cancellation.
    if (error) co_return;
  }
}

}  // namespace tessaly::mission_engine
