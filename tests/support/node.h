// The built binary run as a user runs it: in a working directory of its own, with nothing in
// the environment that would override its configuration file, reached on its fixed port.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/e2e.h"
#include "support/eventually.h"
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

// Writes `dir`/tessaly.toml from `config`.
inline void write_node_config(const std::filesystem::path& dir,
                              const config::TessalyConfig& config) {
  std::ofstream(dir / "tessaly.toml") << *config.to_toml_pretty();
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
  write_node_config(dir, config);
}

// `tessaly start --desktop` in `dir`, stopped with Ctrl+C when it goes unless it has ended.
class DesktopNode {
 public:
  explicit DesktopNode(const std::filesystem::path& dir)
      : process_(TESSALY_BINARY, {"start", "--desktop"}, node_options(dir)) {}
  ~DesktopNode() { (void)stop(); }
  DesktopNode(const DesktopNode&) = delete;
  DesktopNode& operator=(const DesktopNode&) = delete;

  // The serving line is printed just before the bind: then the listener is awaited too.
  bool ready(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return process_.wait_for_output(kDesktopReadyLine, timeout) &&
           eventually([] { return listening(5001); }, timeout);
  }
  // Ctrl+C, then its end (bounded) and all it wrote; the same result once it has ended.
  ProcessResult stop() {
    process_.send_signal(SIGINT);
    return process_.wait(std::chrono::seconds(30));
  }
  // For other signals and reads of its output; an ended process is not signalled again.
  Process& process() { return process_; }

 private:
  Process process_;
};

}  // namespace tessaly::testing
