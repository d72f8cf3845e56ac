// Shared set-up of the endpoint-client tests: a runtime, proxies cleared, endpoints on loopback.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cloud_node/cloud_node.h"
#include "common/runtime.h"
#include "support/fake_model_server.h"
#include "support/refusing_port.h"

namespace tessaly::cloud_node {

// Builds an enabled endpoint with no API key and default model "dflt-model", which the tests
// expect back when a probe cannot read a listing. Retries default to 0 and the timeout to 10 s.
inline LlmEndpoint endpoint(std::string name, std::string base_url, std::uint32_t max_retries = 0,
                            std::uint64_t timeout_secs = 10) {
  return LlmEndpoint{std::move(name), std::move(base_url), std::nullopt, "dflt-model",
                     timeout_secs,    max_retries,         true};
}

class NodeTest : public ::testing::Test {
 protected:
  // Clears proxy and certificate-path variables so the host environment's settings do not change
  // how the client reaches loopback servers.
  void SetUp() override {
    testing::clear_proxy_environment();
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }

  // The default endpoint name "default" matches no endpoint unless a test names one so. A failed
  // create is recorded as a test failure and yields nullptr.
  std::shared_ptr<CloudNode> node(std::vector<LlmEndpoint> endpoints,
                                  std::string default_endpoint = "default") {
    auto n = CloudNode::create(rt_.next_executor(),
                               CloudNodeConfig{std::move(endpoints), std::move(default_endpoint)});
    EXPECT_TRUE(n.has_value());
    return n ? *n : nullptr;
  }

  // Sends a single user message "hello" for model "test-model" to the named endpoint, with an
  // optional temperature.
  Result<ChatCompletionResponse> chat(CloudNode& n, const std::string& name,
                                      std::optional<double> temperature = std::nullopt) {
    return rt_.block_on(
        n.chat_completion(name, "test-model", {{"user", "hello"}}, temperature, std::nullopt));
  }

  Runtime rt_{2};
};

}  // namespace tessaly::cloud_node
