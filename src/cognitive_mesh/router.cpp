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
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.rate != b.rate) return a.rate > b.rate;
    return a.latency < b.latency;
  });
  std::vector<ModelEntry> ranked;
  ranked.reserve(candidates.size());
  for (const Key& k : keys) ranked.push_back(std::move(candidates[k.index]));
  candidates = std::move(ranked);
}

std::string_view prompt_preview(std::string_view prompt) {
  return utf8::cut(prompt, kPreviewBytes);
}

}  // namespace tessaly::cognitive_mesh
