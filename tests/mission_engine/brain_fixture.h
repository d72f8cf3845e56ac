// Shared pieces of the mission-engine tests that talk to a model server: a runtime, cleared proxy
// variables, and loopback ports that refuse every connection.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/runtime.h"
#include "mission_engine/ollama_brain.h"
#include "support/fake_model_server.h"
#include "support/refusing_port.h"

namespace tessaly::mission_engine {

using testing::RefusingPort;

class BrainTest : public ::testing::Test {
 protected:
  BrainTest() { testing::clear_proxy_environment(); }

  // A refusing port for this test, or a failure when none can be had.
  std::uint16_t refused_port() {
    refusing_.push_back(std::make_unique<RefusingPort>());
    EXPECT_TRUE(refusing_.back()->ok()) << "cannot reserve a loopback port";
    return refusing_.back()->port();
  }

  std::unique_ptr<OllamaBrain> brain_at(
      std::uint16_t port, std::chrono::milliseconds total = std::chrono::seconds(10)) {
    OllamaOptions options;
    options.port = port;
    options.connect_timeout = std::chrono::seconds(2);
    options.total_timeout = total;
    return std::make_unique<OllamaBrain>(runtime_.next_executor(), options);
  }

  std::vector<std::unique_ptr<RefusingPort>> refusing_;
  Runtime runtime_{2};
};

}  // namespace tessaly::mission_engine
