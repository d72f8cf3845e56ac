/*
 * Unit tests of the swarm manager's text forms, node registration, heartbeat encoding and own-node
 * record, run without any network. Registration is checked through the counters in state() and the
 * records in nodes() and performance(), and the log lines are captured with LogCapture. Heartbeats
 * are written and then read back, and the reader is checked against a table of accepted and
 * rejected inputs. The broadcast scenarios are run as a separate program inside a private network
 * namespace, and only its exit status and output are judged here.
 */
#include "swarm_manager/swarm_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/netns.h"

namespace tessaly::swarm_manager {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

NodeInfo node(std::string id, std::string name, NodeType type, NodeStatus status) {
  // Every test node has the single capability "remote_execution", as discovered peers have.
  return NodeInfo{std::move(id), std::move(name), {"remote_execution"}, type, status};
}

TEST(NodeRecords, TextFormsAreTheVariantNames) {
  EXPECT_EQ(to_text(NodeType::Desktop), "Desktop");
  EXPECT_EQ(to_text(NodeType::Mobile), "Mobile");
  EXPECT_EQ(to_text(NodeType::Cloud), "Cloud");
  EXPECT_EQ(to_text(NodeStatus::Online), "Online");
  EXPECT_EQ(to_text(NodeStatus::Offline), "Offline");
  EXPECT_EQ(to_text(NodeStatus::Connecting), "Connecting");
  EXPECT_EQ(to_text(NodeStatus::Error), "Error");
}

TEST(SwarmState, TextFormOfAFreshManager) {
  const SwarmManager m;
  EXPECT_THAT(m.get_nodes(), IsEmpty());
  // A fresh manager has an efficiency of 1.0, written with its decimal point, and last_updated in
  // RFC 3339 form.
  EXPECT_EQ(to_text(m.state()),
            "SwarmState { total_nodes: 0, active_nodes: 0, total_tasks: 0, completed_tasks: 0, "
            "failed_tasks: 0, swarm_efficiency: 1.0, last_updated: " +
                format_rfc3339(m.state().last_updated) + " }");
}

TEST(SwarmState, TextFormWritesFractionsAndTimesExactly) {
  SwarmState s;
  s.total_nodes = 3;
  s.active_nodes = 7;
  // The largest 64-bit unsigned value is written in full, without rounding.
  s.total_tasks = 18446744073709551615ULL;
  s.swarm_efficiency = 0.25;
  s.last_updated = *parse_rfc3339("2025-03-01T09:15:02.123456789Z");
  EXPECT_EQ(to_text(s),
            "SwarmState { total_nodes: 3, active_nodes: 7, total_tasks: 18446744073709551615, "
            "completed_tasks: 0, failed_tasks: 0, swarm_efficiency: 0.25, last_updated: "
            "2025-03-01T09:15:02.123456789Z }");
  // A time with no fractional second is written without a fraction, and 2.0 keeps its ".0".
  s.last_updated = *parse_rfc3339("2025-03-01T09:15:02Z");
  s.swarm_efficiency = 2.0;
  EXPECT_THAT(to_text(s), ::testing::EndsWith("swarm_efficiency: 2.0, last_updated: "
                                              "2025-03-01T09:15:02Z }"));
}

TEST(RegisterNode, CountsReplacesAndSetsOnline) {
  testing::LogCapture logs;
  SwarmManager m;
  // The status passed in is overridden: each registered node becomes Online.
  m.register_node(node("a", "alpha", NodeType::Mobile, NodeStatus::Error));
  m.register_node(node("b", "beta", NodeType::Cloud, NodeStatus::Offline));
  EXPECT_EQ(m.state().total_nodes, 2U);
  EXPECT_EQ(m.state().active_nodes, 2U);
  EXPECT_EQ(m.nodes().at("a").status, NodeStatus::Online);
  EXPECT_EQ(m.nodes().at("b").status, NodeStatus::Online);

  const Timestamp first_seen = m.performance().at("a").last_seen;
  // Replacing node "a" keeps total_nodes at 2 but still raises active_nodes, to 3.
  m.register_node(node("a", "alpha-2", NodeType::Desktop, NodeStatus::Connecting));
  EXPECT_EQ(m.state().total_nodes, 2U);
  EXPECT_EQ(m.state().active_nodes, 3U);
  EXPECT_EQ(m.get_nodes().size(), 2U);
  EXPECT_EQ(m.nodes().at("a").name, "alpha-2");
  const auto& perf = m.performance().at("a");
  EXPECT_EQ(perf.node_id, "a");
  // The performance record of a replaced node starts from a success rate of 1.0.
  EXPECT_EQ(perf.success_rate, 1.0);
  EXPECT_GE(perf.last_seen, first_seen);
  EXPECT_GE(perf.last_seen, m.state().last_updated);
  EXPECT_THAT(logs.events(),
              ElementsAre("INFO tessaly::swarm_manager: Registering node: alpha (Mobile)",
                          "INFO tessaly::swarm_manager: Registering node: beta (Cloud)",
                          "INFO tessaly::swarm_manager: Registering node: alpha-2 (Desktop)"));
}

TEST(Heartbeat, WrittenCompactInDeclaredOrder) {
  const Heartbeat h{"tessaly-lab2", "lab2", NodeType::Desktop,
                    *parse_rfc3339("2025-03-01T09:15:02.123456789Z")};
  // The members come out without spaces, in declaration order, with the nanoseconds kept.
  EXPECT_EQ(write_heartbeat(h),
            R"({"node_id":"tessaly-lab2","node_name":"lab2","node_type":"Desktop",)"
            R"("timestamp":"2025-03-01T09:15:02.123456789Z"})");
  auto back = read_heartbeat(write_heartbeat(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->node_id, h.node_id);
  EXPECT_EQ(back->timestamp, h.timestamp);
}

TEST(Heartbeat, ReadingAcceptsOnlyTheFourTypedMembers) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The heartbeat is accepted with surrounding whitespace and with extra members; a lowercase
  // type, a missing or non-time timestamp, a numeric id, an array, trailing data, non-JSON and
  // empty input are all rejected.
  const std::vector<Case> cases = {
      {R"({"node_id":"n","node_name":"x","node_type":"Mobile","timestamp":"2025-03-01T09:15:02Z"})",
       true},
      {" \n"
       R"({"node_id":"n","node_name":"x","node_type":"Cloud","timestamp":"2025-03-01T11:15:02+02:00","extra":[1]})"
       "\t",
       true},
      {R"({"node_id":"n","node_name":"x","node_type":"desktop","timestamp":"2025-03-01T09:15:02Z"})",
       false},
      {R"({"node_id":"n","node_name":"x","node_type":"Desktop"})", false},
      {R"({"node_id":"n","node_name":"x","node_type":"Desktop","timestamp":"yesterday"})", false},
      {R"({"node_id":7,"node_name":"x","node_type":"Desktop","timestamp":"2025-03-01T09:15:02Z"})",
       false},
      {R"(["n","x","Desktop","2025-03-01T09:15:02Z"])", false},
      {R"({"node_id":"n","node_name":"x","node_type":"Desktop","timestamp":"2025-03-01T09:15:02Z"}{})",
       false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(read_heartbeat(c.bytes).has_value(), c.valid);
  }
  // A +02:00 offset is read as the same instant two hours earlier in UTC.
  EXPECT_EQ(read_heartbeat(cases[1].bytes)->timestamp, *parse_rfc3339("2025-03-01T09:15:02Z"));
}

TEST(OwnNode, FromTheHostNameOrTheFallback) {
  const NodeInfo lab = own_node(std::string("lab2"));
  EXPECT_EQ(lab.id, "tessaly-lab2");
  EXPECT_EQ(lab.name, "lab2");
  EXPECT_EQ(lab.node_type, NodeType::Desktop);
  EXPECT_EQ(lab.status, NodeStatus::Online);
  // Without a host name, "tessaly" stands in as the name, giving the id "tessaly-tessaly".
  const NodeInfo none = own_node(std::nullopt);
  EXPECT_EQ(none.id, "tessaly-tessaly");
  EXPECT_EQ(none.name, "tessaly");
}

// The exchanges themselves broadcast, so they run only inside a private network namespace.
TEST(Discovery, ScenariosInAPrivateNetworkNamespace) {
  std::string why;
  // When no launcher is available, why holds the reason, which the skip message reports.
  const auto launcher = testing::netns_launcher(&why);
  if (!launcher) GTEST_SKIP() << "discovery scenarios skipped: " << why;
  // The scenarios program gets 60 seconds before it is killed.
  const auto r = testing::run_in_netns(*launcher, SWARM_NETNS_SCENARIOS, {},
                                       std::chrono::milliseconds(60'000));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("[  PASSED  ]"));
  // A scenario that skips inside the namespace, including a failed namespace check, counts as a
  // failure here.
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("SKIPPED")));
}

}  // namespace
}  // namespace tessaly::swarm_manager
