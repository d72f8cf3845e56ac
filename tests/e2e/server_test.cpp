// The HTTP server of `start --desktop`, end to end: the built binary in a fresh working
// directory on the fixed port, reached with curl over both protocols.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/node.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

using testing::curl;
using testing::DesktopNode;
using ::testing::HasSubstr;
using testing::kCurl;
using testing::run_process;
using testing::TempDir;

TEST(DesktopServer, AnswersHealthOverBothProtocolsAndServesTheDashboardFromTheWorkingDirectory) {
  if (!std::filesystem::exists(kCurl)) GTEST_SKIP() << "curl is not installed";
  TempDir dir;
  DesktopNode node(dir.path());
  ASSERT_TRUE(node.ready());

  struct Case {
    std::vector<std::string> flags;
    std::string version;
  };
  for (const Case& c : {Case{{"--http1.1"}, "1.1"}, Case{{"--http2-prior-knowledge"}, "2"}}) {
    const auto health = curl(c.flags, "/health");
    EXPECT_THAT(health, ::testing::MatchesRegex(
                            R"(\{"status":"ok","uptime_seconds":[0-9]+,"version":"0.1.0"\})"
                            "\n" +
                            c.version + " 200"))
        << health;
    const auto missing = curl(c.flags, "/");
    EXPECT_THAT(missing, HasSubstr("<h1>Tessaly Dashboard Not Found</h1>"));
    EXPECT_THAT(curl(c.flags, "/nowhere"), ::testing::EndsWith("\n" + c.version + " 404"));
  }

  // Read afresh on every request: a page written now is served by the next one.
  std::filesystem::create_directory(dir / "interface");
  std::ofstream(dir / "interface" / "index.html") << "<p>page</p>";
  EXPECT_EQ(curl({}, "/app"), "<p>page</p>\n1.1 200");
}

TEST(DesktopServer, APortAlreadyTakenEndsTheNodeWithOneErrorLineAndStatusZero) {
  const testing::TakenPort holder(5001);
  ASSERT_TRUE(holder.ok());

  TempDir dir;
  auto options = testing::node_options(dir.path());
  options.timeout = std::chrono::seconds(20);
  const auto r = run_process(TESSALY_BINARY, {"start", "--desktop"}, options);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "Web Server Error: Address already in use (os error 98)\n");
  // The start line is logged before the bind, and the end of the server ends the node silently.
  EXPECT_THAT(r.out, HasSubstr("INFO tessaly::interface::server: Starting Web Dashboard on "
                               "http://127.0.0.1:5001\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Shutting down")));
}

}  // namespace
}  // namespace tessaly
