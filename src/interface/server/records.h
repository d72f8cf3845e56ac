// The request records that the JSON routes decode from their bodies, and the query of the
// history route. Optional members may be absent or null; nothing is trimmed or defaulted here
// except the query's `limit`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json_reader.h"

namespace tessaly::interface::server {

// A message is required text; an absent or null optional member leaves it empty.
struct ChatRequest {
  std::string message;
  std::optional<std::string> session_id;
  std::optional<std::string> model;
  std::optional<std::string> task_type;
};
// Describes ChatRequest to the JSON reader. It gives the record's name, then for each field the
// JSON key and the member it fills. The reader finds this overload through the
// `json::Of<ChatRequest>` tag.
constexpr auto json_record(json::Of<ChatRequest>) {
  return json::record("ChatRequest", json::field("message", &ChatRequest::message),
                      json::field("session_id", &ChatRequest::session_id),
                      json::field("model", &ChatRequest::model),
                      json::field("task_type", &ChatRequest::task_type));
}

// Like ChatRequest but without a model choice.
struct ChatStreamRequest {
  std::string message;
  std::optional<std::string> session_id;
  std::optional<std::string> task_type;
};
// The same description for the streamed chat, with its own record name for decode errors.
constexpr auto json_record(json::Of<ChatStreamRequest>) {
  return json::record("ChatStreamRequest", json::field("message", &ChatStreamRequest::message),
                      json::field("session_id", &ChatStreamRequest::session_id),
                      json::field("task_type", &ChatStreamRequest::task_type));
}

// A prompt to route, with an optional model and task type.
struct CognitiveRouteRequest {
  std::string prompt;
  std::optional<std::string> model_id;
  std::optional<std::string> task_type;
};
constexpr auto json_record(json::Of<CognitiveRouteRequest>) {
  return json::record("CognitiveRouteRequest",
                      json::field("prompt", &CognitiveRouteRequest::prompt),
                      json::field("model_id", &CognitiveRouteRequest::model_id),
                      json::field("task_type", &CognitiveRouteRequest::task_type));
}

// Its only member is a plain string, not optional.
struct SetDefaultModelRequest {
  std::string model_id;
};
constexpr auto json_record(json::Of<SetDefaultModelRequest>) {
  return json::record("SetDefaultModelRequest",
                      json::field("model_id", &SetDefaultModelRequest::model_id));
}

// `tier` may be absent or null; nothing here supplies a default tier.
struct AuthRegisterRequest {
  std::string name;
  std::optional<std::string> tier;
};
constexpr auto json_record(json::Of<AuthRegisterRequest>) {
  return json::record("AuthRegisterRequest", json::field("name", &AuthRegisterRequest::name),
                      json::field("tier", &AuthRegisterRequest::tier));
}

// Every member is optional, so an empty JSON object is a valid request.
struct SecurityConfigRequest {
  std::optional<std::string> zarnet_api_key;
};
constexpr auto json_record(json::Of<SecurityConfigRequest>) {
  return json::record("SecurityConfigRequest",
                      json::field("zarnet_api_key", &SecurityConfigRequest::zarnet_api_key));
}

// Both members are plain strings; neither is optional.
struct AgentBuildRequest {
  std::string name;
  std::string mode;
};
constexpr auto json_record(json::Of<AgentBuildRequest>) {
  return json::record("AgentBuildRequest", json::field("name", &AgentBuildRequest::name),
                      json::field("mode", &AgentBuildRequest::mode));
}

// Names the workflow to run by `workflow_id`.
struct WorkflowRequest {
  std::string workflow_id;
};
constexpr auto json_record(json::Of<WorkflowRequest>) {
  return json::record("WorkflowRequest", json::field("workflow_id", &WorkflowRequest::workflow_id));
}

// Holds just the prompt text.
struct InferenceRequest {
  std::string prompt;
};
constexpr auto json_record(json::Of<InferenceRequest>) {
  return json::record("InferenceRequest", json::field("prompt", &InferenceRequest::prompt));
}

// The query of GET /chat/history.
struct ChatHistoryQuery {
  // Not a JSON record; it comes from the query string of GET /chat/history.
  std::string session_id;
  // Starts at 50. It is the only defaulted member among these records.
  std::uint64_t limit = 50;
};

}  // namespace tessaly::interface::server
