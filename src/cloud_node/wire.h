// The JSON records exchanged with an OpenAI-compatible chat endpoint: the request the node
// writes, and the plain reply, streamed chunk and model listing it reads. Requests are written
// as compact JSON in declared member order; replies are read with the strict reader, so a reply
// that breaks a rule fails whole and names the first problem with its position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_reader.h"

namespace tessaly::cloud_node {

struct ChatMessageApi {
  std::string role;
  std::string content;
  friend bool operator==(const ChatMessageApi&, const ChatMessageApi&) = default;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessageApi> messages;
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
};

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
};

struct Choice {
  std::uint32_t index = 0;
  ChatMessageApi message;
  std::optional<std::string> finish_reason;
};

struct ChatCompletionResponse {
  std::string id;
  std::string object;
  std::uint64_t created = 0;
  std::string model;
  std::vector<Choice> choices;
  std::optional<Usage> usage;
};

struct ChunkDelta {
  std::optional<std::string> role;
  std::optional<std::string> content;
};

struct ChunkChoice {
  std::uint32_t index = 0;
  ChunkDelta delta;
  std::optional<std::string> finish_reason;
};

struct ChatCompletionChunk {
  std::string id;
  std::string object;
  std::uint64_t created = 0;
  std::string model;
  std::vector<ChunkChoice> choices;
};

struct ModelInfo {
  std::string id;
  std::string object;
  std::uint64_t created = 0;
  std::string owned_by;
};

struct ModelsResponse {
  std::vector<ModelInfo> data;
};

constexpr auto json_record(json::Of<ChatMessageApi>) {
  return json::record("ChatMessageApi", json::field("role", &ChatMessageApi::role),
                      json::field("content", &ChatMessageApi::content));
}
constexpr auto json_record(json::Of<Usage>) {
  return json::record("Usage", json::field("prompt_tokens", &Usage::prompt_tokens),
                      json::field("completion_tokens", &Usage::completion_tokens),
                      json::field("total_tokens", &Usage::total_tokens));
}
constexpr auto json_record(json::Of<Choice>) {
  return json::record("Choice", json::field("index", &Choice::index),
                      json::field("message", &Choice::message),
                      json::field("finish_reason", &Choice::finish_reason));
}
constexpr auto json_record(json::Of<ChatCompletionResponse>) {
  return json::record("ChatCompletionResponse", json::field("id", &ChatCompletionResponse::id),
                      json::field("object", &ChatCompletionResponse::object),
                      json::field("created", &ChatCompletionResponse::created),
                      json::field("model", &ChatCompletionResponse::model),
                      json::field("choices", &ChatCompletionResponse::choices),
                      json::field("usage", &ChatCompletionResponse::usage));
}
constexpr auto json_record(json::Of<ChunkDelta>) {
  return json::record("ChunkDelta", json::field("role", &ChunkDelta::role),
                      json::field("content", &ChunkDelta::content));
}
constexpr auto json_record(json::Of<ChunkChoice>) {
  return json::record("ChunkChoice", json::field("index", &ChunkChoice::index),
                      json::field("delta", &ChunkChoice::delta),
                      json::field("finish_reason", &ChunkChoice::finish_reason));
}
constexpr auto json_record(json::Of<ChatCompletionChunk>) {
  return json::record("ChatCompletionChunk", json::field("id", &ChatCompletionChunk::id),
                      json::field("object", &ChatCompletionChunk::object),
                      json::field("created", &ChatCompletionChunk::created),
                      json::field("model", &ChatCompletionChunk::model),
                      json::field("choices", &ChatCompletionChunk::choices));
}
constexpr auto json_record(json::Of<ModelInfo>) {
  return json::record(
      "ModelInfo", json::field("id", &ModelInfo::id), json::field("object", &ModelInfo::object),
      json::field("created", &ModelInfo::created), json::field("owned_by", &ModelInfo::owned_by));
}
constexpr auto json_record(json::Of<ModelsResponse>) {
  return json::record("ModelsResponse", json::field("data", &ModelsResponse::data));
}

// The request body: compact JSON, members in declared order, unset members left out, non-ASCII
// text unescaped, a temperature that is not finite written as null.
std::string write_json(const ChatCompletionRequest& request);

// Reads a whole reply body or one data line's text (after "data: ").
Result<ChatCompletionResponse> read_chat_completion(std::string_view body);
Result<ChatCompletionChunk> read_chunk(std::string_view data);
Result<ModelsResponse> read_models(std::string_view body);

}  // namespace tessaly::cloud_node
