// The dashboard in a real browser: the built node in a fresh working directory with the fake
// model server as its endpoint, and headless Chromium driven by dashboard.mjs. Skipped only
// where the system's Chromium is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/fake_model_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tessaly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeModelServer;
using testing::Process;
using testing::ProcessOptions;
using testing::Reply;
using testing::TempDir;

const fs::path kChromium = "/usr/bin/chromium";
const fs::path kSourceDir = TESSALY_SOURCE_DIR;
const fs::path kWorkDir = TESSALY_BROWSER_WORK_DIR;

// The fake model's answers, one list of pieces per chat turn. The pieces cut a multi-byte
// character's neighbourhood, hold a line feed, and the second answer is markup with a script.
const std::vector<std::vector<std::string>> kAnswers = {
    {"Hel", "lo, ", "naïve — wor", "ld\nand a second", " line."},
    {"<img src=x onerror=\"window.__ran=1\">", " and <b onclick=\"window.__ran=2\">bold</b>"},
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

ProcessOptions quiet_env(const fs::path& cwd, std::chrono::milliseconds timeout) {
  ProcessOptions o;
  o.cwd = cwd;
  o.timeout = timeout;
  o.env["NO_COLOR"] = "1";
  o.env["TESSALY_LOG_FILTER"] = std::nullopt;
  o.env["TESSALY_AUTH_ENABLED"] = std::nullopt;
  o.env["TESSALY_LLM_DEFAULT_ENDPOINT"] = std::nullopt;
  o.env["TESSALY_LLM_DEFAULT_MODEL"] = std::nullopt;
  o.env["PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD"] = "1";
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    o.env[name] = std::nullopt;
  }
  return o;
}

// playwright-core from the committed lock file, installed beside the scenario script; `npm ci`
// runs again only when the lock file changed.
::testing::AssertionResult prepare_driver() {
  fs::create_directories(kWorkDir);
  for (const char* file : {"package.json", "package-lock.json", "dashboard.mjs"}) {
    fs::copy_file(kSourceDir / "tests/browser" / file, kWorkDir / file,
                  fs::copy_options::overwrite_existing);
  }
  const fs::path stamp = kWorkDir / "node_modules/.installed-lock";
  const std::string lock = read_file(kWorkDir / "package-lock.json");
  if (fs::exists(stamp) && read_file(stamp) == lock) return ::testing::AssertionSuccess();
  const fs::path npm = find_program("npm");
  if (npm.empty()) return ::testing::AssertionFailure() << "npm is not installed";
  Process install(npm, {"ci", "--no-audit", "--no-fund", "--loglevel=error"},
                  quiet_env(kWorkDir, 240s));
  const auto r = install.wait(240s);
  if (r.exit_status != 0) {
    return ::testing::AssertionFailure() << "npm ci failed:\n" << r.out << r.err;
  }
  std::ofstream(stamp, std::ios::binary) << lock;
  return ::testing::AssertionSuccess();
}

class Dashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
    testing::clear_proxy_environment();
    ASSERT_TRUE(prepare_driver());
    fs::create_directories(dir_ / "interface");
    fs::copy_file(kSourceDir / "interface/index.html", dir_ / "interface/index.html");
    std::vector<Reply> replies;
    for (const auto& pieces : kAnswers) {
      std::vector<std::string> lines;
      for (const auto& p : pieces) lines.push_back(testing::chunk_line(p));
      lines.push_back(testing::chunk_line("", "stop"));
      lines.push_back("data: [DONE]\n\n");
      replies.push_back(Reply::stream(std::move(lines), 20ms));
    }
    fake_.script("/v1/chat/completions", std::move(replies));
    fake_.serve_models({"test-model"});
    nlohmann::json answers = kAnswers;
    std::ofstream(dir_ / "answers.json") << answers.dump();
  }

  void TearDown() override {
    if (node_) {
      node_->send_signal(SIGINT);
      node_->wait(20s);
    }
  }

  void start_node(bool auth) {
    auto cfg = config::TessalyConfig::defaults();
    cfg.llm.endpoints.at(0).base_url = fake_.base_url();
    cfg.auth.enabled = auth;
    std::ofstream(dir_ / "tessaly.toml") << *cfg.to_toml_pretty();
    node_ =
        std::make_unique<Process>(TESSALY_BINARY, std::vector<std::string>{"start", "--desktop"},
                                  quiet_env(dir_.path(), 300s));
    ASSERT_TRUE(node_->wait_for_output("Starting Web Dashboard", 30s)) << node_->wait(5s).out;
    // The start line comes just before the bind; the page load waits for the socket itself.
  }

  // Runs one scenario of the script; its transcript goes to the test log.
  void run_scenario(const std::string& name) {
    const fs::path node = find_program("node");
    ASSERT_FALSE(node.empty()) << "node is not installed";
    Process driver(node,
                   {(kWorkDir / "dashboard.mjs").string(), name, "--node", "http://127.0.0.1:5001",
                    "--chromium", kChromium.string(), "--artifacts", kWorkDir.string(),
                    "--expect-json", (dir_ / "answers.json").string()},
                   quiet_env(kWorkDir, 180s));
    const auto r = driver.wait(180s);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err
                                << (node_ ? "\nnode output:\n" + node_->wait(1ms).out : "");
    std::cout << r.out;
  }

  TempDir dir_;
  FakeModelServer fake_;
  std::unique_ptr<Process> node_;
};

// Streamed pieces in order through reads cut anywhere, the session kept across a reload, and a
// reply holding markup shown as text in both the live answer and the history.
TEST_F(Dashboard, ChatStreamsInOrderKeepsHistoryAndShowsMarkupAsText) {
  ASSERT_NO_FATAL_FAILURE(start_node(false));
  run_scenario("chat");
  EXPECT_TRUE(fs::exists(kWorkDir / "dashboard-chat.png"));
}

// With auth on: the refusal's words, the first key registered and listed, then a mission and a
// chat made with that key.
TEST_F(Dashboard, AuthRefusalFirstKeyAndMissionWithTheKey) {
  ASSERT_NO_FATAL_FAILURE(start_node(true));
  run_scenario("auth");
}

// One point of the page each: the scenario that shows it and whether the node runs with auth.
struct PagePoint {
  const char* scenario;
  bool auth;
};

void PrintTo(const PagePoint& p, std::ostream* os) {
  *os << p.scenario << (p.auth ? " with auth" : " without auth");
}

class DashboardPage : public Dashboard, public ::testing::WithParamInterface<PagePoint> {};

TEST_P(DashboardPage, Holds) {
  ASSERT_NO_FATAL_FAILURE(start_node(GetParam().auth));
  run_scenario(GetParam().scenario);
}

INSTANTIATE_TEST_SUITE_P(Points, DashboardPage,
                         ::testing::Values(PagePoint{"load", false}, PagePoint{"keyaction", true},
                                           PagePoint{"authoff", false}, PagePoint{"nokey", true},
                                           PagePoint{"narrow", false}),
                         [](const auto& info) { return std::string(info.param.scenario); });

}  // namespace
}  // namespace tessaly
