// The local-model planner: one non-streaming generate request per call to the Ollama server at
// 127.0.0.1:11434 with the model "llama3.2:1b", its answer read strictly as a JSON task list.
// Holds no mutable state and may be used from any thread; callers serialise through the
// mission-engine lock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "mission_engine/brain.h"

namespace tessaly::http_client {
class Client;
}

namespace tessaly::mission_engine {

struct OllamaOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 11434;
  // Our own bounds: a silent server must not hold the mission-engine lock for ever.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds total_timeout = std::chrono::seconds(120);
};

inline constexpr std::string_view kOllamaModel = "llama3.2:1b";
// A generate reply body beyond this is refused unread (the keyword plan then answers).
inline constexpr std::size_t kMaxReplyBytes = std::size_t{4} * 1024 * 1024;

class OllamaBrain final : public Brain {
 public:
  // The fixed local server. A client that cannot be built makes every call fail.
  explicit OllamaBrain(const boost::asio::any_io_executor& executor);
  // Another address and other time-outs (tests).
  OllamaBrain(const boost::asio::any_io_executor& executor, OllamaOptions options);
  ~OllamaBrain() override;

  boost::asio::awaitable<Result<std::vector<SubTask>>> decompose_mission(
      std::string mission) const override;
  boost::asio::awaitable<Result<std::string>> think(std::string prompt) const override;

 private:
  // The reply's "response" text, or the reason it could not be had, wrapped as a generation
  // failure.
  boost::asio::awaitable<Result<std::string>> generate(std::string prompt) const;

  Result<std::shared_ptr<http_client::Client>> client_;  // or why it could not be built
  std::string url_;
  std::string model_;
};

}  // namespace tessaly::mission_engine
