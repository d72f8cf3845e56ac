/*
 * Table-driven tests for the router's pure helpers. rank_candidates sorts by success rate
 * (descending), then average latency (ascending), keeping the input order on ties. success_rate
 * treats an entry with no requests as perfect. task_type_to_capability maps a whole lower-cased
 * word and otherwise gives General. prompt_preview cuts at 80 bytes without splitting a character.
 */
#include <gtest/gtest.h>

#include "cognitive_mesh/router.h"

namespace tessaly::cognitive_mesh {
namespace {

// The fields are in brace-initialiser order: id, requests, failures, average latency.
struct Stats {
  std::string id;
  std::uint64_t requests;
  std::uint64_t failures;
  std::uint64_t avg_latency;
};

// Only the statistics fields are set; every other ModelEntry field keeps its default.
std::vector<ModelEntry> entries(const std::vector<Stats>& stats) {
  std::vector<ModelEntry> out;
  for (const auto& s : stats) {
    ModelEntry e;
    e.id = s.id;
    e.request_count = s.requests;
    e.failure_count = s.failures;
    e.avg_latency_ms = s.avg_latency;
    out.push_back(e);
  }
  return out;
}

TEST(Ranking, RateThenLatencyThenGivenOrder) {
  struct Case {
    const char* name;
    std::vector<Stats> given;
    std::vector<std::string> expected;
  };
  // Worked ranks: "half" is 1/2 = 0.5 against 1.0 for "perfect", so its 1 ms latency does not
  // help. In the ties case c, a and d are all 0.5 at 10 ms and keep their given order behind b's
  // 1.0. "r100-l30b" has no requests, so it rates 1.0 and ties "r100-l30", which stays first
  // because it was given first.
  const Case cases[] = {
      {"never tried ranks with perfect ones",
       {{"failed", 1, 1, 5}, {"fresh", 0, 0, 0}},
       {"fresh", "failed"}},
      {"equal rate, lower latency first",
       {{"slow", 0, 0, 40}, {"quick", 0, 0, 0}},
       {"quick", "slow"}},
      {"rate beats latency", {{"half", 2, 1, 1}, {"perfect", 4, 0, 900}}, {"perfect", "half"}},
      {"ties keep the given order",
       {{"c", 2, 1, 10}, {"a", 4, 2, 10}, {"b", 0, 0, 10}, {"d", 6, 3, 10}},
       {"b", "c", "a", "d"}},
      {"all three keys",
       {{"r50-l20", 2, 1, 20},
        {"r100-l30", 1, 0, 30},
        {"r50-l10", 2, 1, 10},
        {"r100-l30b", 0, 0, 30},
        {"r0", 3, 3, 0}},
       {"r100-l30", "r100-l30b", "r50-l10", "r50-l20", "r0"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    auto list = entries(c.given);
    rank_candidates(list);
    std::vector<std::string> got;
    got.reserve(list.size());
    for (const auto& e : list) got.push_back(e.id);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(Ranking, SuccessRate) {
  // Exact double comparison holds because 1.0, 0.75 and 0.0 are exact in binary; (4 − 1) / 4 gives
  // 0.75.
  EXPECT_EQ(success_rate(entries({{"x", 0, 0, 0}})[0]), 1.0);
  EXPECT_EQ(success_rate(entries({{"x", 4, 1, 0}})[0]), 0.75);
  EXPECT_EQ(success_rate(entries({{"x", 3, 3, 0}})[0]), 0.0);
}

TEST(TaskType, MapsWholeLowerCasedWords) {
  struct Case {
    std::string task_type;
    ModelCapability expected;
  };
  // Matching is whole-word after lower-casing: surrounding spaces, extra words or a prefix such as
  // "cod" all fall back to General. Several words map to each capability, for example "chat" to
  // Fast and "image" to Multimodal.
  const Case cases[] = {
      {"coding", ModelCapability::Coding},
      {"Coding", ModelCapability::Coding},
      {"CODING", ModelCapability::Coding},
      {" coding", ModelCapability::General},
      {"coding ", ModelCapability::General},
      {"code review", ModelCapability::General},
      {"cod", ModelCapability::General},
      {"chat", ModelCapability::Fast},
      {"image", ModelCapability::Multimodal},
      {"", ModelCapability::General},
      {"general", ModelCapability::General},
      {"reasoning", ModelCapability::Reasoning},
      {"Analysis", ModelCapability::Reasoning},
      {"MATH", ModelCapability::Reasoning},
      {"logic", ModelCapability::Reasoning},
      {"deep", ModelCapability::Reasoning},
      {"code", ModelCapability::Coding},
      {"Programming", ModelCapability::Coding},
      {"debug", ModelCapability::Coding},
      {"fast", ModelCapability::Fast},
      {"quick", ModelCapability::Fast},
      {"SIMPLE", ModelCapability::Fast},
      {"speed", ModelCapability::Fast},
      {"creative", ModelCapability::Creative},
      {"Writing", ModelCapability::Creative},
      {"story", ModelCapability::Creative},
      {"BrainStorm", ModelCapability::Creative},
      {"multimodal", ModelCapability::Multimodal},
      {"VISION", ModelCapability::Multimodal},
      // Non-ASCII capitals are lowered too, but only an exact word matches.
      {"\xC3\x87ODING", ModelCapability::General},  // "ÇODING"
      // U+0130 lowers to "i" plus a combining dot, which is not the word.
      {"PROGRAMM\xC4\xB0NG", ModelCapability::General},
      // The Kelvin sign lowers to ASCII "k": full lower-casing makes this "quick".
      {"QUIC\xE2\x84\xAA", ModelCapability::Fast},
      {"\xFF\xFE", ModelCapability::General},  // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(task_type_to_capability(c.task_type), c.expected) << c.task_type;
  }
}

TEST(PromptPreview, CutsAtEightyBytesOnACharacterBoundary) {
  const std::string ascii(100, 'a');
  // 100 ASCII bytes are cut to exactly 80.
  EXPECT_EQ(prompt_preview(ascii), std::string(80, 'a'));
  EXPECT_EQ(prompt_preview("short"), "short");
  // 79 ASCII bytes then a two-byte character whose second byte would be byte 81.
  const std::string split = std::string(79, 'a') + "\xC3\xA9" + "tail";
  // The two-byte character would occupy bytes 80 and 81, so it is dropped whole and 79 bytes
  // remain.
  EXPECT_EQ(prompt_preview(split), std::string(79, 'a'));
  const std::string exact = std::string(78, 'a') + "\xC3\xA9" + "tail";
  // With 78 ASCII bytes, the character ends exactly at byte 80 and is kept.
  EXPECT_EQ(prompt_preview(exact), std::string(78, 'a') + "\xC3\xA9");
}

}  // namespace
}  // namespace tessaly::cognitive_mesh
