// Runs the scenarios of ns_scenarios.cpp inside new user, network and mount namespaces, where
// loopback carries the limited broadcast and mounts are private: nothing reaches a real
// interface or the host's file systems.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/netns.h"
#include "support/process.h"

namespace tessaly::interface::server::testing {
namespace {

TEST(RoutesInPrivateNamespaces, DiscoveryAndReadOnlyConfigurationDirectory) {
  std::string why;
  const auto launcher = tessaly::testing::netns_launcher(&why);
  if (!launcher) GTEST_SKIP() << "namespace scenarios skipped: " << why;
  tessaly::testing::ProcessOptions options;
  options.env.insert_or_assign(tessaly::testing::kNetnsMarker,
                               std::optional<std::string>(std::string(1, '1')));
  options.timeout = std::chrono::milliseconds(60'000);
  const auto r = tessaly::testing::run_process(*launcher, {"-rnm", SERVER_NS_SCENARIOS}, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("[  PASSED  ] 4 tests"));
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("SKIPPED")));
}

}  // namespace
}  // namespace tessaly::interface::server::testing
