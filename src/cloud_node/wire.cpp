/*
 * Writes chat requests as JSON and reads the endpoint's replies, stream chunks and model lists
 * through the shared json::read.
 */
#include "cloud_node/wire.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "common/json_text.h"

namespace tessaly::cloud_node {

// Keys come out in a fixed order: model, then messages, then temperature, max_tokens and stream,
// each only when set.
std::string write_json(const ChatCompletionRequest& request) {
  nlohmann::ordered_json j;
  j["model"] = request.model;
  auto& messages = j["messages"] = nlohmann::ordered_json::array();
  for (const auto& m : request.messages) {
    nlohmann::ordered_json message;
    message["role"] = m.role;
    message["content"] = m.content;
    messages.push_back(std::move(message));
  }
  if (request.temperature) {
    // A non-finite temperature is written as null, since JSON has no NaN or infinity.
    j["temperature"] = std::isfinite(*request.temperature)
                           ? nlohmann::ordered_json(*request.temperature)
                           : nlohmann::ordered_json();
  }
  if (request.max_tokens) j["max_tokens"] = *request.max_tokens;
  if (request.stream) j["stream"] = *request.stream;
  return json::compact(j);
}

Result<ChatCompletionResponse> read_chat_completion(std::string_view body) {
  return json::read<ChatCompletionResponse>(body);
}

Result<ChatCompletionChunk> read_chunk(std::string_view data) {
  return json::read<ChatCompletionChunk>(data);
}

Result<ModelsResponse> read_models(std::string_view body) {
  return json::read<ModelsResponse>(body);
}

}  // namespace tessaly::cloud_node
