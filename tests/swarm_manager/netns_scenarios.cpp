// Discovery exchanges on a real UDP socket. Runs only inside a private network namespace (see
// support/netns.h), where loopback carries the limited broadcast and port 30303 is our own.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/netns.h"
#include "swarm_manager/swarm_manager.h"

namespace tessaly::swarm_manager {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A plain UDP socket on 127.0.0.1 that sends crafted datagrams to the discovery port.
class Sender {
 public:
  Sender() {
    // SOCK_CLOEXEC keeps the descriptor out of any program this test process might exec.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
  }
  ~Sender() { ::close(fd_); }
  void send(const std::string& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Datagrams go straight to the discovery port on loopback, the port a SwarmManager in this
    // namespace binds.
    to.sin_port = htons(kDiscoveryPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // ASSERT_EQ here only ends send(); the calling test goes on unless it checks for the failure.
    ASSERT_EQ(
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(bytes.size()))
        << std::strerror(errno);
  }

 private:
  int fd_ = -1;
};

// The arguments are pasted into the JSON unescaped, so they must not contain quotes or
// backslashes; the timestamp is a fixed UTC time with a fractional second.
std::string heartbeat(const std::string& id, const std::string& name, const std::string& type) {
  return R"({"node_id":")" + id + R"(","node_name":")" + name + R"(","node_type":")" + type +
         R"(","timestamp":"2025-03-01T09:15:02.5Z"})";
}

class DiscoveryScenario : public ::testing::Test {
 protected:
  void SetUp() override {
    // Outside the namespace, broadcasts would reach the real network and the port might be taken,
    // so every scenario is skipped.
    if (!testing::in_netns()) GTEST_SKIP() << "only inside a private network namespace";
  }
  // For host name "lab2", own_node gives the id "tessaly-lab2".
  const NodeInfo own_ = own_node(std::string("lab2"));
};

TEST_F(DiscoveryScenario, OwnHeartbeatComesBackAndRegistersTheNode) {
  testing::LogCapture logs;
  SwarmManager m;
  // The exchange binds the port, broadcasts its own heartbeat and reads it back over loopback, so
  // the only node registered is itself.
  const auto first = m.discover_as(own_);
  EXPECT_EQ(first.kind, DiscoveryOutcome::Kind::kCompleted) << first.error;
  EXPECT_EQ(first.node_id, "tessaly-lab2");
  EXPECT_EQ(first.node_count, 1U);
  ASSERT_TRUE(m.has_socket());
  const NodeInfo& self = m.nodes().at("tessaly-lab2");
  EXPECT_EQ(
      self,
      (NodeInfo{
          "tessaly-lab2", "lab2", {"remote_execution"}, NodeType::Desktop, NodeStatus::Online}));
  EXPECT_THAT(logs.events(),
              ElementsAre("INFO tessaly::swarm_manager: Initializing swarm discovery on port 30303",
                          "INFO tessaly::swarm_manager: Discovered new peer: lab2 (tessaly-lab2)",
                          "INFO tessaly::swarm_manager: Registering node: lab2 (Desktop)"));

  // The second exchange cannot bind (the held socket has the port) and goes on with the held one.
  const Timestamp seen = m.performance().at("tessaly-lab2").last_seen;
  // last_seen must grow strictly, which shows that the second exchange read its own heartbeat
  // again through the socket it kept.
  const auto second = m.discover_as(own_);
  EXPECT_EQ(second.kind, DiscoveryOutcome::Kind::kCompleted) << second.error;
  EXPECT_EQ(second.node_count, 1U);
  EXPECT_EQ(m.state().active_nodes, 1U);
  EXPECT_GT(m.performance().at("tessaly-lab2").last_seen, seen);
}

TEST_F(DiscoveryScenario, CraftedDatagramsAreSkippedOrRegistered) {
  testing::LogCapture logs;
  SwarmManager m;
  ASSERT_TRUE(m.initialize_discovery(kDiscoveryPort));
  const Sender s;
  // The datagrams that must be skipped are the non-JSON text, the lowercase type, the missing
  // timestamp, the overlong name and the array; peer-b is sent twice.
  s.send("not json at all");
  s.send(heartbeat("peer-b", "bee", "Mobile"));
  s.send(heartbeat("peer-b", "bee", "Mobile"));
  s.send(heartbeat("peer-x", "lower", "desktop"));
  s.send(R"({"node_id":"peer-y","node_name":"no time","node_type":"Cloud"})");
  s.send(heartbeat("peer-z", std::string(1100, 'z'), "Cloud"));
  s.send(R"(["peer-w","array","Cloud","2025-03-01T09:15:02Z"])");
  s.send(R"({"node_id":"peer-c","node_name":"sea","node_type":"Cloud","extra":{},)"
         R"("timestamp":"2025-03-01T11:15:02+02:00"})");
  m.listen_for_peers();

  std::vector<std::string> ids;
  for (const NodeInfo* n : m.get_nodes()) ids.push_back(n->id);
  // peer-c is kept although it has an extra member and a timestamp with an offset.
  EXPECT_THAT(ids, UnorderedElementsAre("peer-b", "peer-c"));
  EXPECT_EQ(m.nodes().at("peer-b").node_type, NodeType::Mobile);
  EXPECT_EQ(m.nodes().at("peer-c").capabilities, std::vector<std::string>{"remote_execution"});
  EXPECT_EQ(m.state().total_nodes, 2U);
  // Each registration adds to active_nodes, so the two peer-b copies and peer-c make 3 against 2
  // distinct nodes.
  EXPECT_EQ(m.state().active_nodes, 3U);
  std::vector<std::string> discovered;
  for (const auto& e : logs.events()) {
    if (e.find("Discovered new peer") != std::string::npos) discovered.push_back(e);
  }
  // Both copies of peer-b are logged as new in the same pass.
  EXPECT_THAT(discovered,
              ElementsAre("INFO tessaly::swarm_manager: Discovered new peer: bee (peer-b)",
                          "INFO tessaly::swarm_manager: Discovered new peer: bee (peer-b)",
                          "INFO tessaly::swarm_manager: Discovered new peer: sea (peer-c)"));

  // A known node is only refreshed.
  const Timestamp seen = m.performance().at("peer-c").last_seen;
  s.send(heartbeat("peer-c", "renamed", "Desktop"));
  m.listen_for_peers();
  EXPECT_EQ(m.state().active_nodes, 3U);
  // The new name and type are ignored, and active_nodes stays at 3, so no registration took place.
  EXPECT_EQ(m.nodes().at("peer-c").name, "sea");
  EXPECT_GT(m.performance().at("peer-c").last_seen, seen);
}

TEST_F(DiscoveryScenario, NoBroadcastRouteGivesTheBroadcastFailure) {
  // The broadcast route is restored before any expectation is checked, so the route comes back
  // whichever way the outcome turns out.
  ASSERT_EQ(testing::set_broadcast_route(false), std::nullopt);
  SwarmManager m;
  const auto outcome = m.discover_as(own_);
  ASSERT_EQ(testing::set_broadcast_route(true), std::nullopt);
  EXPECT_EQ(outcome.kind, DiscoveryOutcome::Kind::kBroadcastFailed);
  // The error text is the system message followed by the OS error code.
  EXPECT_EQ(outcome.error, "Network is unreachable (os error 101)");
  // The bound socket is kept even though the broadcast failed.
  EXPECT_TRUE(m.has_socket());
  EXPECT_TRUE(m.get_nodes().empty());
}

TEST_F(DiscoveryScenario, PortHeldElsewhereSendsAndReadsNothing) {
  SwarmManager holder;
  // holder takes the port first, so m's bind fails.
  ASSERT_TRUE(holder.initialize_discovery(kDiscoveryPort));
  testing::LogCapture logs;
  SwarmManager m;
  const auto outcome = m.discover_as(own_);
  // Losing the port is not a failure of the exchange: it completes with no nodes and no socket.
  EXPECT_EQ(outcome.kind, DiscoveryOutcome::Kind::kCompleted) << outcome.error;
  EXPECT_EQ(outcome.node_count, 0U);
  EXPECT_FALSE(m.has_socket());
  EXPECT_FALSE(logs.contains("Registering node"));
  // Nothing was broadcast: the holder finds no datagram waiting.
  holder.listen_for_peers();
  EXPECT_TRUE(holder.get_nodes().empty());

  auto again = m.initialize_discovery(kDiscoveryPort);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Address already in use (os error 98)");
}

TEST_F(DiscoveryScenario, AnExchangeReadsAtMostItsBoundAndLeavesTheRestQueued) {
  SwarmManager m;
  ASSERT_TRUE(m.initialize_discovery(kDiscoveryPort));
  const Sender s;
  // Five heartbeats wait in the socket's receive queue before any read.
  for (int i = 0; i < 5; ++i) s.send(heartbeat("peer-" + std::to_string(i), "p", "Cloud"));
  const auto ids = [&m] {
    std::vector<std::string> out;
    for (const NodeInfo* n : m.get_nodes()) out.push_back(n->id);
    return out;
  };
  // A bound of 3 reads exactly the first three datagrams in sending order; the fourth and fifth
  // stay queued for the next call.
  m.listen_for_peers(3);
  EXPECT_THAT(ids(), UnorderedElementsAre("peer-0", "peer-1", "peer-2"));
  m.listen_for_peers(3);
  EXPECT_THAT(ids(), UnorderedElementsAre("peer-0", "peer-1", "peer-2", "peer-3", "peer-4"));
}

// Switches the system's messages to German for the life of the object, when the C library has
// that translation here.
class GermanMessages {
 public:
  GermanMessages() {
    ::setenv("LANGUAGE", "de", 1);
    // The object is active only when strerror actually gives a text other than the English one.
    active_ = std::setlocale(LC_ALL, "C.UTF-8") != nullptr &&
              std::string(std::strerror(EADDRINUSE)) != "Address already in use";
  }
  ~GermanMessages() {
    // The plain "C" locale and an unset LANGUAGE bring back the English messages for later tests.
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LANGUAGE");
  }
  GermanMessages(const GermanMessages&) = delete;
  GermanMessages& operator=(const GermanMessages&) = delete;
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

TEST_F(DiscoveryScenario, PortInUseIsKnownByItsCodeWhateverTheLanguage) {
  const GermanMessages german;
  // Without German catalogs the scenario would only repeat an English-language one, so it is
  // skipped.
  if (!german.active()) GTEST_SKIP() << "no translated system messages here";
  SwarmManager m;
  const auto first = m.discover_as(own_);
  ASSERT_EQ(first.kind, DiscoveryOutcome::Kind::kCompleted) << first.error;
  // The second exchange's bind fails with a text that does not say "already".
  auto again = SwarmManager().initialize_discovery(kDiscoveryPort);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), std::string(std::strerror(EADDRINUSE)) + " (os error 98)");
  // The second exchange completes with its own node again, so the failed bind was taken as a port
  // already in use from its code alone, not from its text.
  const auto second = m.discover_as(own_);
  EXPECT_EQ(second.kind, DiscoveryOutcome::Kind::kCompleted) << second.error;
  EXPECT_EQ(second.node_count, 1U);
}

}  // namespace
}  // namespace tessaly::swarm_manager

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Loopback broadcast is set up once, before any test runs, and only inside the namespace; a
  // set-up failure exits with 1, which the outer test sees as a failing status.
  if (tessaly::testing::in_netns()) {
    if (auto error = tessaly::testing::setup_loopback_broadcast()) {
      std::fprintf(stderr, "namespace set-up failed: %s\n", error->c_str());
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
