/*
 * Routes a prompt to a model. `route` turns the task type into a capability and fetches the
 * not-Offline candidates from the registry, using General when that list is empty.
 * `select_and_execute` ranks them and tries at most `max_fallback_depth` of them through
 * `execute_with_model`, recording every attempt's outcome and latency in the registry.
 * `execute_with_model` holds the client slot's read lock for the whole endpoint call, so
 * `set_cloud_node` waits for attempts in flight. `route_to_model` makes one recorded attempt on a
 * named entry. `route_stream` opens a stream on the top candidate with no retry and no recording.
 */
#include "cognitive_mesh/router.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.h"
#include "common/utf8.h"

namespace tessaly::cognitive_mesh {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kPreviewBytes = 80;

struct TaskWord {
  std::string_view word;
  ModelCapability capability;
};

// Matched only as whole lower-cased words. Each word appears once, so the scan order does not
// matter; words not listed, "general" among them, fall through to General.
constexpr TaskWord kTaskWords[] = {
    {"reasoning", ModelCapability::Reasoning},
    {"analysis", ModelCapability::Reasoning},
    {"math", ModelCapability::Reasoning},
    {"logic", ModelCapability::Reasoning},
    {"deep", ModelCapability::Reasoning},
    {"code", ModelCapability::Coding},
    {"coding", ModelCapability::Coding},
    {"programming", ModelCapability::Coding},
    {"debug", ModelCapability::Coding},
    {"fast", ModelCapability::Fast},
    {"quick", ModelCapability::Fast},
    {"simple", ModelCapability::Fast},
    {"chat", ModelCapability::Fast},
    {"speed", ModelCapability::Fast},
    {"creative", ModelCapability::Creative},
    {"writing", ModelCapability::Creative},
    {"story", ModelCapability::Creative},
    {"brainstorm", ModelCapability::Creative},
    {"multimodal", ModelCapability::Multimodal},
    {"vision", ModelCapability::Multimodal},
    {"image", ModelCapability::Multimodal},
};

constexpr const char* kTarget = "tessaly::cognitive_mesh::router";
// One word per capability; "general" resolves through task_type_to_capability's default, so status
// gets a row for every capability.
constexpr std::string_view kStatusWords[] = {"reasoning", "coding",  "fast",
                                             "creative",  "general", "multimodal"};

// Only the first listed capability is reported: an entry listing [Coding, Fast] reports "Coding"
// even when it was routed for Fast. An entry with none reports "General".
std::string capability_of(const ModelEntry& e) {
  return std::string(
      display_name(e.capabilities.empty() ? ModelCapability::General : e.capabilities.front()));
}

// Uses the steady clock, so wall-clock changes cannot make a latency negative; the value is
// truncated to whole milliseconds.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

// The prompt is sent as one user-role message with no system message.
std::vector<cloud_node::ChatMessageApi> user_message(const std::string& prompt) {
  return {cloud_node::ChatMessageApi{"user", prompt}};
}

// The result of the attempt of `entry` that answered.
RoutingResult answered(const ModelEntry& entry, std::string task_type, std::string answer,
                       bool fallback_used, std::uint64_t latency_ms) {
  // The timestamp is taken here, after the answering attempt has finished.
  RoutingResult result;
  result.model_id = entry.id;
  result.endpoint_name = entry.endpoint_name;
  result.task_type = std::move(task_type);
  result.capability = capability_of(entry);
  result.response = std::move(answer);
  result.fallback_used = fallback_used;
  result.latency_ms = latency_ms;
  result.timestamp = now_utc();
  return result;
}

}  // namespace

ModelCapability task_type_to_capability(std::string_view task_type) {
  // Matching is exact on the whole lowered text: "Coding" becomes "coding" and maps to Coding,
  // while " code" with a leading space maps to General.
  const std::string lowered = utf8::lower_case(task_type);
  for (const auto& w : kTaskWords) {
    if (lowered == w.word) return w.capability;
  }
  return ModelCapability::General;
}

double success_rate(const ModelEntry& entry) {
  if (entry.request_count == 0) return 1.0;
  // Worked example: 4 requests with 1 failure give 1 - 1/4 = 0.75.
  return 1.0 - static_cast<double>(entry.failure_count) / static_cast<double>(entry.request_count);
}

void rank_candidates(std::vector<ModelEntry>& candidates) {
  // Sort small keys and move each entry once: entries are large to move around.
  struct Key {
    double rate;
    std::uint64_t latency;
    std::size_t index;
  };
  std::vector<Key> keys;
  keys.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    keys.push_back({success_rate(candidates[i]), candidates[i].avg_latency_ms, i});
  }
  // Example: A (rate 0.9, 200 ms), B (never tried: rate 1.0, latency 0) and C (rate 1.0, 300 ms)
  // rank as B, C, A, so an untried entry is tried before a proven one. Exact ties keep registry
  // insertion order.
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.rate != b.rate) return a.rate > b.rate;
    return a.latency < b.latency;
  });
  std::vector<ModelEntry> ranked;
  ranked.reserve(candidates.size());
  // Each index appears exactly once in keys, so every entry is moved once and none is left behind
  // in a moved-from state.
  for (const Key& k : keys) ranked.push_back(std::move(candidates[k.index]));
  candidates = std::move(ranked);
}

std::string_view prompt_preview(std::string_view prompt) {
  return utf8::cut(prompt, kPreviewBytes);
}

CognitiveRouter::CognitiveRouter(std::shared_ptr<ModelRegistry> registry)
    : registry_(std::move(registry)) {}

asio::awaitable<void> CognitiveRouter::set_cloud_node(std::shared_ptr<cloud_node::CloudNode> node) {
  // The write lock is granted only after every attempt's read lock is released.
  auto slot = co_await slot_.write();
  *slot = std::move(node);
}

asio::awaitable<Result<RoutingResult>> CognitiveRouter::route(std::string prompt,
                                                              std::string task_type) {
  const ModelCapability capability = task_type_to_capability(task_type);
  TLOG_INFO(kTarget, "Routing prompt (task_type={}, capability={}): {}", task_type,
            display_name(capability), prompt_preview(prompt));
  std::vector<ModelEntry> candidates = co_await registry_->list_by_capability(capability);
  // A non-empty capability list reports fallback only if a later-ranked candidate answers.
  if (!candidates.empty()) {
    co_return co_await select_and_execute(std::move(candidates), prompt, task_type, false);
  }
  TLOG_WARN(kTarget, "No models found for capability {}, falling back to general",
            display_name(capability));
  // If this list is also empty, select_and_execute makes no attempts and fails with "All 0
  // candidate models failed".
  candidates = co_await registry_->list_by_capability(ModelCapability::General);
  co_return co_await select_and_execute(std::move(candidates), prompt, task_type, true);
}

asio::awaitable<Result<RoutingResult>> CognitiveRouter::select_and_execute(
    std::vector<ModelEntry> candidates, const std::string& prompt, const std::string& task_type,
    bool general_fallback) {
  rank_candidates(candidates);
  // Example: 5 candidates and a depth of 3 try ranks 1 to 3 only; a depth of 0 tries none.
  const std::uint64_t n = std::min<std::uint64_t>(candidates.size(), config_.max_fallback_depth);
  for (std::uint64_t attempt = 1; attempt <= n; ++attempt) {
    const ModelEntry& entry = candidates[attempt - 1];
    TLOG_DEBUG(kTarget, "Attempt {}/{}: model={}", attempt, n, entry.id);
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::string> answer = co_await execute_with_model(entry, prompt);
    // The latency covers the whole attempt, including the wait for the slot's read lock.
    const std::uint64_t latency = elapsed_ms(start);
    if (!answer) {
      TLOG_WARN(kTarget, "Model '{}' failed, trying next fallback (attempt {}/{})", entry.id,
                attempt, n);
      // execute_with_model has returned and released the slot lock by now, so the registry's lock
      // is never requested while the slot lock is held.
      co_await registry_->record_request(entry.id, false, latency);
      continue;
    }
    co_await registry_->record_request(entry.id, true, latency);
    // fallback_used is true for any answer from the General list, and for any answer from the
    // second or a later candidate.
    co_return answered(entry, task_type, std::move(*answer), general_fallback || attempt >= 2,
                       latency);
  }
  // The count in this message is the number of attempts made, not the number of candidates.
  co_return fail(fmt::format("All {} candidate models failed for task type '{}'", n, task_type));
}

asio::awaitable<std::optional<std::string>> CognitiveRouter::execute_with_model(
    const ModelEntry& entry, const std::string& prompt) {
  // Held across the whole endpoint call: replacing the client waits for the attempt.
  auto slot = co_await slot_.read();
  // A missing client counts as a failed attempt, so the caller still records a failure for the
  // entry.
  if (!*slot) {
    TLOG_WARN(kTarget, "No CloudNode attached to router — cannot execute");
    co_return std::nullopt;
  }
  auto reply = co_await (*slot)->chat_completion(entry.endpoint_name, entry.api_model,
                                                 user_message(prompt), std::nullopt, std::nullopt);
  if (!reply) {
    TLOG_WARN(kTarget, "CloudNode request failed for model '{}': {}", entry.id,
              reply.error().message());
    co_return std::nullopt;
  }
  // A reply with no choices counts as a failure; only the first choice's content is used.
  if (reply->choices.empty()) co_return std::nullopt;
  co_return std::move(reply->choices.front().message.content);
}

asio::awaitable<Result<RoutingResult>> CognitiveRouter::route_to_model(std::string model_id,
                                                                       std::string prompt) {
  std::optional<ModelEntry> entry = co_await registry_->get(model_id);
  if (!entry) co_return fail(fmt::format("Model '{}' not found in registry", model_id));
  // The status check uses the copy returned by get, so it reflects the registry at that moment.
  if (entry->status == ModelStatus::Offline) {
    co_return fail(fmt::format("Model '{}' is offline", model_id));
  }
  TLOG_INFO(kTarget, "Manually routing to model: {}", model_id);
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> answer = co_await execute_with_model(*entry, prompt);
  const std::uint64_t latency = elapsed_ms(start);
  // Success and failure are both recorded before the result is built.
  co_await registry_->record_request(model_id, answer.has_value(), latency);
  if (!answer) co_return fail(fmt::format("Model '{}' failed to produce a response", model_id));
  co_return answered(*entry, "manual", std::move(*answer), false, latency);
}

asio::awaitable<Result<RoutedStream>> CognitiveRouter::route_stream(std::string prompt,
                                                                    std::string task_type) {
  const ModelCapability capability = task_type_to_capability(task_type);
  TLOG_INFO(kTarget, "Route-stream prompt (task_type={}, capability={}): {}", task_type,
            display_name(capability), prompt_preview(prompt));
  std::vector<ModelEntry> candidates = co_await registry_->list_by_capability(capability);
  if (candidates.empty()) {
    TLOG_WARN(kTarget, "No models for capability {}, falling back to general",
              display_name(capability));
    candidates = co_await registry_->list_by_capability(ModelCapability::General);
  }
  rank_candidates(candidates);
  // The depth is checked here because only the front candidate is used; a depth of 0 fails even
  // when candidates exist.
  if (candidates.empty() || config_.max_fallback_depth == 0) {
    co_return fail(fmt::format("No candidate models available for task type '{}'", task_type));
  }
  const ModelEntry& entry = candidates.front();
  // The slot guard is a temporary that is released at the end of this statement, so the stream
  // holds its own reference to the client and set_cloud_node does not wait for streams.
  std::shared_ptr<cloud_node::CloudNode> node = *co_await slot_.read();
  if (!node) co_return fail("No CloudNode attached to router — cannot stream");
  RoutedStream routed{
      cloud_node::chat_completion_stream(std::move(node), entry.endpoint_name, entry.api_model,
                                         user_message(prompt), std::nullopt),
      entry.id, entry.endpoint_name, false};
  TLOG_INFO(kTarget, "Route-stream using model '{}' (fallback={})", entry.id, "false");
  co_return routed;
}

// Each list call takes the registry lock separately, so the routing table and the registry summary
// can come from different moments.
asio::awaitable<RouterStatus> CognitiveRouter::status() const {
  RouterStatus s;
  s.registry = co_await registry_->status_summary();
  for (std::string_view word : kStatusWords) {
    std::vector<std::string> ids;
    for (auto& e : co_await registry_->list_by_capability(task_type_to_capability(word))) {
      ids.push_back(std::move(e.id));
    }
    s.routing_table.emplace_back(std::string(word), std::move(ids));
  }
  s.config = config_;
  co_return s;
}

}  // namespace tessaly::cognitive_mesh
