// Route scenarios that need a private namespace (support/netns.h): swarm discovery, which
// broadcasts, a configuration rewrite into a directory that even root cannot write (a
// read-only mount), and chat turns on a full disk (a small tmpfs). Started by the test in
// namespaces_test.cpp through `unshare -rnm`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "chat_history/chat_history.h"
#include "common/runtime.h"
#include "config/example.h"
#include "interface/server/handlers.h"
#include "server_fixture.h"
#include "support/netns.h"
#include "swarm_manager/swarm_manager.h"

namespace tessaly::interface::server::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class NamespaceScenario : public ::testing::Test {
 protected:
  NamespaceScenario() : rt_(1), fixture_(rt_.executor(0)) {
    fixture_.state.swarm_manager =
        std::make_shared<AsyncLocked<swarm_manager::SwarmManager>>(swarm_manager::SwarmManager());
  }
  void SetUp() override {
    if (!tessaly::testing::in_netns()) GTEST_SKIP() << "only inside a private namespace";
  }
  json call(std::string method, std::string target) {
    if (!router_) router_ = make_test_router(fixture_.state);
    const Response r = rt_.block_on(router_->handle(make_request(method, target)));
    EXPECT_EQ(r.status, 200);
    return json::parse(std::get<std::string>(r.body));
  }

  Runtime rt_;
  ServerFixture fixture_;
  std::shared_ptr<Router> router_;
};

TEST_F(NamespaceScenario, DiscoveryFindsTheOwnHeartbeatAndReportsAFailedBroadcast) {
  const auto host = swarm_manager::read_host_name();
  ASSERT_TRUE(host);
  const std::string own = "tessaly-" + *host;
  const json first = call("POST", "/swarm/discover");
  EXPECT_EQ(first, json({{"known_peers", 1},
                         {"message", "Discovery broadcast sent"},
                         {"node_id", own},
                         {"status", "success"}}));
  const json peers = call("GET", "/swarm/peers");
  EXPECT_EQ(peers["node_id"], own);
  EXPECT_EQ(peers["peers"], json::array({{{"capabilities", {"remote_execution"}},
                                          {"id", own},
                                          {"name", *host},
                                          {"node_type", "Desktop"},
                                          {"status", "Online"}}}));
  // The second exchange reuses the held socket; the count never falls.
  const json second = call("POST", "/swarm/discover");
  EXPECT_EQ(second["status"], "success");
  EXPECT_EQ(second["known_peers"], 1);

  ASSERT_EQ(tessaly::testing::set_broadcast_route(false), std::nullopt);
  const json partial = call("POST", "/swarm/discover");
  EXPECT_EQ(partial["status"], "partial");
  EXPECT_THAT(partial["message"].get<std::string>(),
              ::testing::StartsWith("Broadcast sent but peer listening had issues: "));
  EXPECT_EQ(partial.size(), 2u);
  EXPECT_EQ(tessaly::testing::set_broadcast_route(true), std::nullopt);
  EXPECT_EQ(call("GET", "/swarm/peers")["peer_count"], 1);
}

// Another holder of the port: the bind error is ignored and nothing is sent.
TEST_F(NamespaceScenario, APortHeldElsewhereGivesACompletedEmptyExchange) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(swarm_manager::kDiscoveryPort);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  const json answer = call("POST", "/swarm/discover");
  ::close(fd);
  EXPECT_EQ(answer["status"], "success");
  EXPECT_EQ(answer["known_peers"], 0);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(NamespaceScenario, AReadOnlyDirectoryLeavesTheOldFileAndAnswersTheError) {
  const fs::path dir = fixture_.dir / "ro";
  fs::create_directory(dir);
  ASSERT_EQ(::mount("tessaly-test", dir.c_str(), "tmpfs", 0, "mode=0755"), 0)
      << std::strerror(errno);
  const fs::path file = dir / "tessaly.toml";
  std::ofstream(file, std::ios::binary) << config::EXAMPLE_CONFIG;
  ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  auto target = std::make_shared<SecurityConfigFile>();
  target->path = file;
  const Response r = rt_.block_on(handle_security_config(
      fixture_.state, SecurityConfigRequest{std::string("zarnet_k")}, target));
  EXPECT_EQ(json::parse(std::get<std::string>(r.body)),
            json({{"message", "Failed to write config: Read-only file system (os error 30)"},
                  {"status", "error"}}));
  EXPECT_EQ(read_file(file), config::EXAMPLE_CONFIG);
  EXPECT_EQ(::umount(dir.c_str()), 0) << std::strerror(errno);
}

// Grows `filler` until the disk takes no byte more; returns the last error number.
int fill(const fs::path& filler) {
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  const std::string chunk(64 << 10, 'f');
  int error = 0;
  for (const std::size_t size : {chunk.size(), std::size_t{512}}) {
    for (int i = 0; i < 4096; ++i) {
      if (::write(fd, chunk.data(), size) <= 0) {
        error = errno;
        break;
      }
    }
  }
  ::close(fd);
  return error;
}

// The chat store on a small tmpfs: turns answered, then the disk fills. A turn answers the
// store's error while it is full (the history still reads), the turns go on once space is back,
// and the store opened anew holds every message that an answer showed, and none of a refused
// turn.
TEST_F(NamespaceScenario, AFullDiskFailsChatTurnsUntilSpaceIsBackAndLosesNoAnsweredMessage) {
  const fs::path disk = fixture_.dir / "disk";
  fs::create_directory(disk);
  ASSERT_EQ(::mount("tessaly-test", disk.c_str(), "tmpfs", 0, "size=8m,mode=0700"), 0)
      << std::strerror(errno);
  const std::string history_target = "/chat/history?session_id=s&limit=100000";
  int turns = 0;
  const auto post = [&] {
    // A few KiB each, so that the space a reopen gives back is soon taken again.
    std::string message = "turn " + std::to_string(turns++) + ' ';
    message.resize(4096, 'x');
    const Response r = rt_.block_on(
        router_->handle(make_request("POST", "/chat", {{"content-type", "application/json"}},
                                     json({{"message", message}, {"session_id", "s"}}).dump())));
    EXPECT_EQ(r.status, 200);
    return std::pair{message, json::parse(std::get<std::string>(r.body))};
  };
  const auto open_chat = [&] {
    // The directory's lock is let go first.
    fixture_.state.chat_history.reset();
    router_.reset();
    auto history = chat_history::ChatHistory::open(disk / "chat");
    ASSERT_TRUE(history) << history.error().message();
    fixture_.state.chat_history = *history;
    router_ = make_test_router(fixture_.state);
  };
  // Every message an answer showed, by id, and the messages of refused turns.
  std::map<std::string, json> shown;
  std::vector<std::string> refused;
  const auto note = [&](const json& answer) {
    for (const auto& m : answer["messages"]) shown.insert_or_assign(m["id"].get<std::string>(), m);
  };

  ASSERT_NO_FATAL_FAILURE(open_chat());
  for (int i = 0; i < 3; ++i) {
    const auto [message, answer] = post();
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    note(answer);
  }
  // Opened anew, the store starts an empty log, which the full disk refuses at once. A reopen
  // after a failure frees a little (what files had taken in advance): the disk is filled again
  // after each refused turn, until three in a row are refused.
  ASSERT_NO_FATAL_FAILURE(open_chat());
  int failures = 0;
  for (int i = 0; i < 200 && failures < 3; ++i) {
    if (i == 0 || failures > 0) {
      ASSERT_EQ(fill(disk / "filler"), ENOSPC);
    }
    const auto [message, answer] = post();
    if (answer["status"] == "success") {
      note(answer);
      failures = 0;
      continue;
    }
    ++failures;
    refused.push_back(message);
    EXPECT_THAT(
        answer["message"].get<std::string>(),
        ::testing::StartsWith("Failed to store user message: IO error: No space left on device"));
    EXPECT_EQ(answer.size(), 2u) << answer.dump();
    EXPECT_EQ(call("GET", history_target)["count"], shown.size());
  }
  ASSERT_EQ(failures, 3);
  ASSERT_TRUE(fs::remove(disk / "filler"));
  for (int i = 0; i < 3; ++i) {
    const auto [message, answer] = post();
    ASSERT_EQ(answer["status"], "success") << answer.dump();
    EXPECT_EQ(answer["messages"].back()["metadata"]["model"], "none");
    note(answer);
  }

  ASSERT_NO_FATAL_FAILURE(open_chat());
  const json history = call("GET", history_target);
  std::map<std::string, json> stored;
  for (const auto& m : history["messages"]) {
    stored.emplace(m["id"].get<std::string>(), m);
    EXPECT_THAT(refused, ::testing::Not(::testing::Contains(m["content"])));
  }
  EXPECT_EQ(stored, shown);

  fixture_.state.chat_history.reset();
  router_.reset();
  EXPECT_EQ(::umount(disk.c_str()), 0) << std::strerror(errno);
}

}  // namespace
}  // namespace tessaly::interface::server::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (tessaly::testing::in_netns()) {
    if (auto error = tessaly::testing::setup_loopback_broadcast()) {
      std::fprintf(stderr, "namespace set-up failed: %s\n", error->c_str());
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
