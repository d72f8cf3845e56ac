// The built binary run as a user runs it: in a working directory of its own, with nothing in
// the environment that would override its configuration file.
#pragma once

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/fake_model_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tessaly::testing {

// Printed by a desktop node once it serves (it binds right after).
inline constexpr const char* kDesktopReadyLine = "Starting Web Dashboard on http://127.0.0.1:5001";

// Runs in `dir` with plain log lines at the default filter; every setting the environment could
// override (server, model, log level, peers, proxies) comes from the configuration file.
inline ProcessOptions node_options(const std::filesystem::path& dir) {
  ProcessOptions o;
  o.cwd = dir;
  o.env["NO_COLOR"] = "1";
  for (const char* name : {"TESSALY_LOG_FILTER",
                           "TESSALY_SERVER_HOST",
                           "TESSALY_SERVER_PORT",
                           "TESSALY_LLM_DEFAULT_MODEL",
                           "TESSALY_LLM_DEFAULT_ENDPOINT",
                           "TESSALY_LOG_LEVEL",
                           "TESSALY_AUTH_ENABLED",
                           "TESSALY_VESKER_ENABLED",
                           "TESSALY_VESKER_ENDPOINT",
                           "TESSALY_ORREVAN_ENABLED",
                           "TESSALY_ORREVAN_ENDPOINT",
                           "TESSALY_ORREVAN_API_KEY",
                           "TESSALY_ORREVAN_COLLECTION",
                           "http_proxy",
                           "HTTP_PROXY",
                           "https_proxy",
                           "HTTPS_PROXY",
                           "all_proxy",
                           "ALL_PROXY",
                           "no_proxy",
                           "NO_PROXY"}) {
    o.env[name] = std::nullopt;
  }
  return o;
}

// Writes `dir`/tessaly.toml: the defaults with the one endpoint on `endpoint`, no retries.
inline void write_node_config(const std::filesystem::path& dir, const FakeModelServer& endpoint) {
  auto config = config::TessalyConfig::defaults();
  config::EndpointConfig e;
  e.base_url = endpoint.base_url();
  e.default_model = "fake-model";
  e.timeout_secs = 60;
  e.max_retries = 0;
  config.llm.endpoints = {e};
  std::ofstream(dir / "tessaly.toml") << *config.to_toml_pretty();
}

// `tessaly start --desktop` in `dir`, stopped with Ctrl+C when it goes.
class DesktopNode {
 public:
  explicit DesktopNode(const std::filesystem::path& dir)
      : process_(TESSALY_BINARY, {"start", "--desktop"}, node_options(dir)) {}
  ~DesktopNode() {
    process_.send_signal(SIGINT);
    process_.wait(std::chrono::seconds(20));
  }
  DesktopNode(const DesktopNode&) = delete;
  DesktopNode& operator=(const DesktopNode&) = delete;

  bool ready() { return process_.wait_for_output(kDesktopReadyLine, std::chrono::seconds(30)); }

 private:
  Process process_;
};

}  // namespace tessaly::testing
