#include "cognitive_mesh/router.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "common/utf8.h"

namespace tessaly::cognitive_mesh {
namespace {

constexpr std::size_t kPreviewBytes = 80;

struct TaskWord {
  std::string_view word;
  ModelCapability capability;
};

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

std::string lower_case(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace

ModelCapability task_type_to_capability(std::string_view task_type) {
  const std::string lowered = lower_case(task_type);
  for (const auto& w : kTaskWords) {
    if (lowered == w.word) return w.capability;
  }
  return ModelCapability::General;
}

double success_rate(const ModelEntry& entry) {
  if (entry.request_count == 0) return 1.0;
  return 1.0 - static_cast<double>(entry.failure_count) / static_cast<double>(entry.request_count);
}

void rank_candidates(std::vector<ModelEntry>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ModelEntry& a, const ModelEntry& b) {
                     const double ra = success_rate(a);
                     const double rb = success_rate(b);
                     if (ra != rb) return ra > rb;
                     return a.avg_latency_ms < b.avg_latency_ms;
                   });
}

std::string_view prompt_preview(std::string_view prompt) {
  return utf8::cut(prompt, kPreviewBytes);
}

}  // namespace tessaly::cognitive_mesh
