// What the local-model planner sends and how it reads the answer: the decomposition prompt, the
// extraction of the JSON text from a possibly fenced answer, and the mapping of the model's
// tasks to sub-tasks. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "mission_engine/brain.h"
#include "mission_engine/task_plan.h"

namespace tessaly::mission_engine {

// The 24-line planning prompt with `mission` inserted verbatim on its third line.
std::string decomposition_prompt(std::string_view mission);

// The first ```json block, else the first ``` block, else the whole answer; trimmed of Unicode
// white space. An unclosed fence leaves the trimmed answer whole.
std::string_view extract_json_text(std::string_view reply);

// Sub-tasks "{prefix}_{i}" with dependencies "{prefix}_{d}"; indices are not range-checked.
std::vector<SubTask> to_sub_tasks(std::vector<LlmSubTask> tasks, std::string_view prefix);

// The generate request body: {"model", "prompt", "stream": false}, compact.
std::string generate_request_body(std::string_view model, std::string_view prompt);

// Reads an extracted JSON text as one task list, strictly (objects only, no trailing bytes, no
// duplicate members, exact integer widths).
Result<LlmTaskResponse> parse_llm_task_response(std::string_view json);

// The raw answer's share of a parse error, which ends up in a log line.
inline constexpr std::size_t kMaxRawBytes = 2000;

// The model's whole answer to the decomposition prompt as sub-tasks under `prefix`: extraction,
// strict decode and mapping. Fails with "Failed to parse LLM JSON: {} - Raw: {}", the raw text
// cut to its first `kMaxRawBytes` bytes (on a character boundary) and "..." when cut.
Result<std::vector<SubTask>> read_decomposition(std::string_view answer, std::string_view prefix);

}  // namespace tessaly::mission_engine
