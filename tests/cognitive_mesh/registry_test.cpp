/*
 * Tests the synchronous parts of the registry: the text and JSON forms of the capability and
 * status enums, ModelEntry and RegistryStatus serialisation, and ModelTable insertion, lookup,
 * listings, summaries and statistics updates. Times are passed in explicitly as kT0 plus offsets,
 * so last_used and last_updated compare exactly.
 */
#include "cognitive_mesh/registry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tessaly::cognitive_mesh {
namespace {

using namespace std::chrono;

ModelEntry entry(std::string id, std::vector<ModelCapability> caps,
                 ModelStatus status = ModelStatus::Available) {
  ModelEntry e;
  e.id = std::move(id);
  e.display_name = "Model " + e.id;
  e.endpoint_name = "default";
  e.api_model = "api-" + e.id;
  e.capabilities = std::move(caps);
  e.status = status;
  return e;
}

std::vector<std::string> ids(const std::vector<ModelEntry>& entries) {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

constexpr Timestamp kT0{seconds(1'767'225'600)};  // 2026-01-01T00:00:00Z

// Each value has a lower-case JSON name, which nlohmann::json conversion also produces, and a
// capitalised display name.
TEST(Enumerations, BothTextForms) {
  struct Case {
    ModelCapability c;
    const char* json;
    const char* display;
  };
  const Case caps[] = {
      {ModelCapability::Reasoning, "reasoning", "Reasoning"},
      {ModelCapability::Coding, "coding", "Coding"},
      {ModelCapability::Fast, "fast", "Fast"},
      {ModelCapability::Creative, "creative", "Creative"},
      {ModelCapability::General, "general", "General"},
      {ModelCapability::Multimodal, "multimodal", "Multimodal"},
  };
  for (const auto& c : caps) {
    EXPECT_EQ(json_name(c.c), c.json);
    EXPECT_EQ(display_name(c.c), c.display);
    EXPECT_EQ(nlohmann::json(c.c), c.json);
  }
  struct StatusCase {
    ModelStatus s;
    const char* json;
    const char* display;
  };
  const StatusCase statuses[] = {
      {ModelStatus::Available, "available", "Available"},
      {ModelStatus::Active, "active", "Active"},
      {ModelStatus::Degraded, "degraded", "Degraded"},
      {ModelStatus::Offline, "offline", "Offline"},
      {ModelStatus::Unknown, "unknown", "Unknown"},
  };
  for (const auto& s : statuses) {
    EXPECT_EQ(json_name(s.s), s.json);
    EXPECT_EQ(display_name(s.s), s.display);
    EXPECT_EQ(nlohmann::json(s.s), s.json);
  }
  // display_list joins display names with ", " inside brackets; an empty list gives "[]".
  EXPECT_EQ(display_list({}), "[]");
  EXPECT_EQ(display_list({ModelCapability::General}), "[General]");
  EXPECT_EQ(display_list({ModelCapability::Reasoning, ModelCapability::Coding}),
            "[Reasoning, Coding]");
}

TEST(ModelEntryJson, MembersInDeclaredOrderWithNullTimes) {
  ModelEntry e = entry("a", {ModelCapability::Reasoning, ModelCapability::Coding});
  e.avg_latency_ms = 12;
  e.request_count = 3;
  e.failure_count = 1;
  e.last_used = kT0 + milliseconds(250);
  // ordered_json keeps members in declaration order; last_used keeps its 250 ms as a fraction, and
  // the unset health check serialises as null.
  EXPECT_EQ(nlohmann::ordered_json(e).dump(),
            R"({"id":"a","display_name":"Model a","endpoint_name":"default","api_model":"api-a",)"
            R"("capabilities":["reasoning","coding"],"status":"available","avg_latency_ms":12,)"
            R"("request_count":3,"failure_count":1,"last_used":"2026-01-01T00:00:00.250Z",)"
            R"("last_health_check":null})");
}

TEST(ModelTable, ListingsFilterByCapabilityAndStatus) {
  ModelTable t;
  t.insert(entry("rc", {ModelCapability::Reasoning, ModelCapability::Coding}));
  t.insert(entry("none", {}));
  t.insert(entry("off", {ModelCapability::Coding}, ModelStatus::Offline));
  t.insert(entry("unk", {ModelCapability::Coding}, ModelStatus::Unknown));
  t.insert(entry("deg", {ModelCapability::General}, ModelStatus::Degraded));
  t.insert(entry("act", {ModelCapability::General}, ModelStatus::Active));

  struct Case {
    ModelCapability c;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {ModelCapability::Reasoning, {"rc"}},
      {ModelCapability::Coding, {"rc", "unk"}},
      {ModelCapability::General, {"deg", "act"}},
      {ModelCapability::Fast, {}},
  };
  for (const auto& c : cases) {
    // with_capability skips the Offline "off" but keeps the Unknown, Degraded and Active entries;
    // "none" has no capabilities and appears in none of these lists.
    EXPECT_EQ(ids(t.with_capability(c.c)), c.expected) << display_name(c.c);
  }
  // available excludes only Offline, and keeps insertion order.
  EXPECT_EQ(ids(t.available()), (std::vector<std::string>{"rc", "none", "unk", "deg", "act"}));
  ASSERT_NE(t.find("off"), nullptr);
  EXPECT_EQ(t.find("off")->status, ModelStatus::Offline);
  // find is case-sensitive.
  EXPECT_EQ(t.find("OFF"), nullptr);

  const RegistryStatus s = t.summary(kT0);
  EXPECT_EQ(s.total_models, 6U);
  EXPECT_EQ(s.available_models, 5U);
  EXPECT_EQ(s.active_models, 1U);
  EXPECT_EQ(s.degraded_models, 1U);
  // The summary's model list includes the offline entry, in insertion order.
  EXPECT_EQ(ids(s.models), (std::vector<std::string>{"rc", "none", "off", "unk", "deg", "act"}));
  EXPECT_EQ(s.last_updated, kT0);
}

TEST(ModelTable, EmptyTable) {
  ModelTable t;
  EXPECT_TRUE(t.available().empty());
  EXPECT_TRUE(t.with_capability(ModelCapability::General).empty());
  const RegistryStatus s = t.summary(kT0);
  EXPECT_EQ(nlohmann::ordered_json(s).dump(),
            R"({"total_models":0,"available_models":0,"active_models":0,"degraded_models":0,)"
            R"("models":[],"last_updated":"2026-01-01T00:00:00Z"})");
}

TEST(ModelTable, LatencyAverageAndCounts) {
  struct Sample {
    bool success;
    std::uint64_t latency;
    std::uint64_t avg;
    std::uint64_t requests;
    std::uint64_t failures;
  };
  struct Case {
    const char* name;
    std::vector<Sample> samples;
  };
  // The average becomes the sample when it is 0, and otherwise (old + sample) / 2 rounded down.
  // For example, (100 + 50) / 2 = 75, then (75 + 0) / 2 = 37, and "zero first" jumps from 0
  // straight to 40. A failed request still updates latency: (40 + 41) / 2 = 40. Two UINT64_MAX
  // samples must average to UINT64_MAX, not to a wrapped value.
  const Case cases[] = {
      {"halving", {{true, 100, 100, 1, 0}, {true, 50, 75, 2, 0}, {true, 0, 37, 3, 0}}},
      {"zero first", {{true, 0, 0, 1, 0}, {true, 40, 40, 2, 0}, {false, 41, 40, 3, 1}}},
      {"failure counts", {{false, 20, 20, 1, 1}}},
      {"no wrap", {{true, UINT64_MAX, UINT64_MAX, 1, 0}, {true, UINT64_MAX, UINT64_MAX, 2, 0}}},
  };
  for (const auto& c : cases) {
    ModelTable t;
    t.insert(entry("m", {ModelCapability::General}));
    Timestamp now = kT0;
    for (const auto& s : c.samples) {
      now += seconds(1);
      t.record("m", s.success, s.latency, now);
      const ModelEntry* e = t.find("m");
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->avg_latency_ms, s.avg) << c.name;
      EXPECT_EQ(e->request_count, s.requests) << c.name;
      EXPECT_EQ(e->failure_count, s.failures) << c.name;
      EXPECT_EQ(e->last_used, now) << c.name;
      // Recording a request never touches the health-check time.
      EXPECT_EQ(e->last_health_check, std::nullopt) << c.name;
    }
  }
}

TEST(ModelTable, UnknownIdChangesNothing) {
  ModelTable t;
  t.insert(entry("m", {ModelCapability::General}));
  const ModelEntry before = *t.find("m");
  // Recording for an id that is not present leaves every entry unchanged.
  t.record("other", false, 10, kT0);
  EXPECT_EQ(*t.find("m"), before);
}

TEST(ModelTable, ReRegisteringReplacesWholeInPlace) {
  ModelTable t;
  t.insert(entry("a", {ModelCapability::General}));
  t.insert(entry("b", {ModelCapability::General}));
  t.record("a", false, 30, kT0);
  ModelEntry replacement = entry("a", {ModelCapability::Fast});
  replacement.display_name = "Second";
  // The replacement has zero counters and different capabilities; it replaces the recorded
  // statistics too.
  t.insert(replacement);
  EXPECT_EQ(*t.find("a"), replacement);
  // Re-inserting an id keeps its original position ahead of "b".
  EXPECT_EQ(ids(t.available()), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tessaly::cognitive_mesh
