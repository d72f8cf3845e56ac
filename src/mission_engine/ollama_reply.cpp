/*
 * Builds what the local model is sent and reads what it answers. `decomposition_prompt` sets the
 * mission inside fixed instructions, and `generate_request_body` wraps a prompt in a non-streaming
 * generate request. `read_decomposition` pulls the JSON text out of a possibly fenced answer,
 * decodes it strictly and maps the model's tasks to sub-tasks whose ids share one prefix. Every
 * function is pure.
 */
#include "mission_engine/ollama_reply.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "common/json_reader.h"
#include "common/json_text.h"
#include "common/utf8.h"

namespace tessaly::mission_engine {

namespace {

constexpr std::string_view kFence = "```";
// The json fence is tried first; trying the plain fence first would leave "json" as the start of
// the block.
constexpr std::string_view kJsonFence = "```json";

// The part of `text` between the end of the first `open` and the next fence, if both exist.
std::optional<std::string_view> fenced(std::string_view text, std::string_view open) {
  const auto at = text.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  // The search for the closing fence starts after the opener, so the opener cannot close itself.
  // In "```json\n[1]\n```", `rest` is "\n[1]\n```" and the trimmed result is "[1]".
  const std::string_view rest = text.substr(at + open.size());
  const auto close = rest.find(kFence);
  if (close == std::string_view::npos) return std::nullopt;
  return utf8::trim_white_space(rest.substr(0, close));
}

}  // namespace

std::string decomposition_prompt(std::string_view mission) {
  // Braces are doubled for fmt, so the prompt shows single braces.
  return fmt::format(
      "Plan the following mission as a JSON array of tasks.\n"
      "\n"
      "MISSION: {}\n"
      "\n"
      "OUTPUT ONLY A VALID JSON OBJECT. NO MARKDOWN. NO BACKTICKS.\n"
      "{{\n"
      "  \"tasks\": [\n"
      "    {{\n"
      "      \"description\": \"task description\",\n"
      "      \"required_capabilities\": [\"web_search\"],\n"
      "      \"estimated_duration\": 300,\n"
      "      \"priority\": 1,\n"
      "      \"dependencies\": []\n"
      "    }}\n"
      "  ]\n"
      "}}\n"
      "\n"
      "Rules:\n"
      "- priority: 1-5\n"
      "- duration: seconds\n"
      "- dependencies: array of indices (e.g. [0])\n"
      "- NO duplicate keys.\n"
      "- NO extra text.\n"
      "- ONLY valid JSON.",
      mission);
}

std::string_view extract_json_text(std::string_view reply) {
  const std::string_view t = utf8::trim_white_space(reply);
  if (auto block = fenced(t, kJsonFence)) return *block;
  if (auto block = fenced(t, kFence)) return *block;
  // The result views into `reply`, so the caller must keep that text alive while using it.
  return t;
}

std::vector<SubTask> to_sub_tasks(std::vector<LlmSubTask> tasks, std::string_view prefix) {
  std::vector<SubTask> out;
  out.reserve(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    LlmSubTask& t = tasks[i];
    SubTask s;
    // With prefix "ab12cd34", task 2 gets id "ab12cd34_2", and a dependency index 0 becomes
    // "ab12cd34_0".
    s.id = fmt::format("{}_{}", prefix, i);
    s.description = std::move(t.description);
    s.required_capabilities = std::move(t.required_capabilities);
    // Duration and priority are copied as the model gave them, without clamping.
    s.estimated_duration = t.estimated_duration;
    s.priority = t.priority;
    s.dependencies.reserve(t.dependencies.size());
    for (const auto d : t.dependencies) s.dependencies.push_back(fmt::format("{}_{}", prefix, d));
    out.push_back(std::move(s));
  }
  return out;
}

std::string generate_request_body(std::string_view model, std::string_view prompt) {
  // `ordered_json` keeps the members in the order model, prompt, stream.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["model"] = model;
  body["prompt"] = prompt;
  body["stream"] = false;
  return json::compact(body);
}

Result<LlmTaskResponse> parse_llm_task_response(std::string_view json) {
  return json::read<LlmTaskResponse>(json, json::kStrictObjects);
}

Result<std::vector<SubTask>> read_decomposition(std::string_view answer, std::string_view prefix) {
  const std::string_view text = extract_json_text(answer);
  auto tasks = parse_llm_task_response(text);
  if (!tasks) {
    // At most 2000 bytes, cut on a character boundary; "..." is appended only when something was
    // cut off.
    const std::string_view raw = utf8::cut(text, kMaxRawBytes);
    return fail(fmt::format("Failed to parse LLM JSON: {} - Raw: {}{}", tasks.error().message(),
                            raw, raw.size() < text.size() ? "..." : ""));
  }
  return to_sub_tasks(std::move(tasks->tasks), prefix);
}

}  // namespace tessaly::mission_engine
