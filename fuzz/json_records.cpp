// The strict JSON reader on every record type that comes from outside. The first byte picks the
// record, the rest is the text. Properties: a record the strict rules accept is accepted in
// request-body mode with the same value; stored records written back read back equal; a failure
// has a message in valid UTF-8 with a position inside the text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "chat_history/records.h"
#include "check.h"
#include "cloud_node/wire.h"
#include "common/utf8.h"
#include "interface/server/records.h"
#include "memory_store/memory_store.h"
#include "mission_engine/brain.h"
#include "mission_engine/ollama_reply.h"
#include "swarm_manager/swarm_manager.h"

namespace tessaly::fuzz {
namespace {

// The one member of the local model's generate reply that the planner reads (the planner's own
// record is private to it).
struct GenerateReply {
  std::string response;
};
constexpr auto json_record(json::Of<GenerateReply>) {
  return json::record("GenerateReply", json::field("response", &GenerateReply::response));
}

void check_error(const json::ReadError& e, std::string_view text) {
  FUZZ_CHECK(!e.message.empty());
  FUZZ_CHECK(utf8::is_valid(e.text_with_path()));
  FUZZ_CHECK(e.line >= 1);
  FUZZ_CHECK(e.column <= text.size());
}

// Strict acceptance implies request-body acceptance with an equal value, and strict objects-only
// acceptance implies strict acceptance.
template <typename T>
void check_modes(std::string_view text) {
  auto strict = json::read_detailed<T>(text, json::kStrict);
  auto body = json::read_detailed<T>(text, json::kRequestBody);
  auto objects = json::read_detailed<T>(text, json::kStrictObjects);
  if (!strict) check_error(strict.error(), text);
  if (!body) check_error(body.error(), text);
  if (!objects) check_error(objects.error(), text);
  if (objects) {
    FUZZ_CHECK(strict.has_value());
    FUZZ_CHECK(as_json(*objects) == as_json(*strict));
  }
  if (strict) {
    FUZZ_CHECK(body.has_value());
    FUZZ_CHECK(as_json(*strict) == as_json(*body));
  }
}

template <typename T, typename Write, typename Read>
void check_round_trip(std::string_view text, Write write, Read read) {
  check_modes<T>(text);
  auto value = json::read<T>(text);
  if (!value) return;
  auto written = write(*value);
  FUZZ_CHECK(written.has_value());
  auto again = read(*written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(as_json(*again) == as_json(*value));
}

void session(std::string_view text) {
  check_round_trip<chat_history::ChatSession>(
      text, [](const auto& v) { return chat_history::write_session(v); },
      [](std::string_view s) { return chat_history::read_session(s); });
}

void message(std::string_view text) {
  check_round_trip<chat_history::ChatMessage>(
      text, [](const auto& v) { return chat_history::write_message(v); },
      [](std::string_view s) { return chat_history::read_message(s); });
}

void memory_entry(std::string_view text) {
  check_round_trip<memory_store::MemoryEntry>(
      text, [](const auto& v) { return memory_store::write_entry(v); },
      [](std::string_view s) { return memory_store::read_entry(s); });
}

void key_record(std::string_view text) {
  check_modes<auth::ApiKey>(text);
  auto key = json::read<auth::ApiKey>(text);
  if (!key) return;
  // The stored form keeps the preview in place of the key and no last use.
  auto again = json::read<auth::ApiKey>(auth::write_record(*key));
  FUZZ_CHECK(again.has_value());
  auth::ApiKey expected = *key;
  expected.key = auth::key_preview(key->key);
  expected.last_used.reset();
  FUZZ_CHECK(*again == expected);
}

void heartbeat(std::string_view text) {
  check_modes<swarm_manager::Heartbeat>(text);
  auto beat = swarm_manager::read_heartbeat(text);
  if (!beat) return;
  FUZZ_CHECK(json::read<swarm_manager::Heartbeat>(text).has_value());
  auto again = swarm_manager::read_heartbeat(swarm_manager::write_heartbeat(*beat));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(as_json(*again) == as_json(*beat));
}

void task_list(std::string_view text) {
  check_modes<mission_engine::LlmTaskResponse>(text);
  auto tasks = mission_engine::parse_llm_task_response(text);
  if (tasks) {
    FUZZ_CHECK(json::read<mission_engine::LlmTaskResponse>(text).has_value());
  }
  // The model's whole answer, fences and all; it arrives decoded, as valid UTF-8, and the
  // failure quotes it.
  auto plan = mission_engine::read_decomposition(text, "m");
  if (!plan && utf8::is_valid(text)) FUZZ_CHECK(utf8::is_valid(plan.error().message()));
}

template <typename T>
void request_body(std::string_view text) {
  check_modes<T>(text);
}

using Check = void (*)(std::string_view);
constexpr std::array<Check, 19> kChecks = {
    &check_modes<cloud_node::ChatCompletionResponse>,
    &check_modes<cloud_node::ChatCompletionChunk>,
    &check_modes<cloud_node::ModelsResponse>,
    &check_modes<GenerateReply>,
    &task_list,
    &heartbeat,
    &session,
    &message,
    &memory_entry,
    &key_record,
    &request_body<interface::server::ChatRequest>,
    &request_body<interface::server::ChatStreamRequest>,
    &request_body<interface::server::CognitiveRouteRequest>,
    &request_body<interface::server::SetDefaultModelRequest>,
    &request_body<interface::server::AuthRegisterRequest>,
    &request_body<interface::server::SecurityConfigRequest>,
    &request_body<interface::server::AgentBuildRequest>,
    &request_body<interface::server::WorkflowRequest>,
    &request_body<interface::server::InferenceRequest>,
};

}  // namespace
}  // namespace tessaly::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  tessaly::fuzz::kChecks[data[0] % tessaly::fuzz::kChecks.size()](text);
  return 0;
}
