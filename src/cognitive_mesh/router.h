// The cognitive router: maps a task type to a model capability, ranks the registry's candidates
// by success rate and latency, and tries the best ones in turn through the attached endpoint
// client until one answers. Every attempt is recorded in the registry.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cognitive_mesh/registry.h"

namespace tessaly::cognitive_mesh {

// Full Unicode lower-casing of the whole text, then an exact match against the fixed word
// table; anything else (the empty text and "general" included) is General.
ModelCapability task_type_to_capability(std::string_view task_type);

// 1.0 for an entry never tried, else 1 - failures / requests.
double success_rate(const ModelEntry& entry);

// Stable: higher success rate first, then lower average latency, then the given order.
void rank_candidates(std::vector<ModelEntry>& candidates);

// The longest prefix of at most 80 bytes that ends on a character boundary.
std::string_view prompt_preview(std::string_view prompt);

}  // namespace tessaly::cognitive_mesh
