/*
 * Drives ModelRegistry's coroutine operations through Runtime::block_on. It checks that
 * registering logs the entry, that get returns a copy which can be changed without touching the
 * stored entry, that listings and the summary count only entries that are not offline where
 * expected, and that record_request calls issued concurrently from many tasks are all applied.
 */
#include <gtest/gtest.h>

#include <future>

#include "cognitive_mesh/registry.h"
#include "common/runtime.h"
#include "support/log_capture.h"

namespace tessaly::cognitive_mesh {
namespace {

// The display name, endpoint and API model are fixed here; only id, capabilities and status vary
// per test.
ModelEntry entry(std::string id, std::vector<ModelCapability> caps,
                 ModelStatus status = ModelStatus::Available) {
  ModelEntry e;
  e.id = std::move(id);
  e.display_name = "Default (" + e.id + ")";
  e.endpoint_name = "ep";
  e.api_model = "m";
  e.capabilities = std::move(caps);
  e.status = status;
  return e;
}

TEST(ModelRegistry, RegisterLogsAndOperationsHandOutCopies) {
  testing::LogCapture logs;
  Runtime rt(2);
  ModelRegistry registry;
  rt.block_on(registry.register_model(
      entry("local/default", {ModelCapability::General, ModelCapability::Fast})));
  rt.block_on(
      registry.register_model(entry("off", {ModelCapability::General}, ModelStatus::Offline)));
  EXPECT_TRUE(
      logs.contains("INFO tessaly::cognitive_mesh::registry: Registering model: "
                    "local/default (capabilities: [General, Fast], endpoint: ep)"));

  auto got = rt.block_on(registry.get("local/default"));
  ASSERT_TRUE(got.has_value());
  // Changing the returned copy must leave the stored count at 0, as the next line checks.
  got->request_count = 99;
  EXPECT_EQ(rt.block_on(registry.get("local/default"))->request_count, 0U);
  EXPECT_EQ(rt.block_on(registry.get("off"))->status, ModelStatus::Offline);
  EXPECT_FALSE(rt.block_on(registry.get("missing")).has_value());

  EXPECT_EQ(rt.block_on(registry.list_all()).size(), 2U);
  // "off" is Offline, so it is left out of the available list.
  EXPECT_EQ(rt.block_on(registry.list_available()).size(), 1U);
  // Both entries list General, but only one is returned, so the offline entry is excluded from
  // this listing too.
  EXPECT_EQ(rt.block_on(registry.list_by_capability(ModelCapability::General)).size(), 1U);
  const RegistryStatus s = rt.block_on(registry.status_summary());
  EXPECT_EQ(s.total_models, 2U);
  EXPECT_EQ(s.available_models, 1U);
}

TEST(ModelRegistry, ConcurrentRecordsAreEachApplied) {
  Runtime rt(4);
  ModelRegistry registry;
  rt.block_on(registry.register_model(entry("m", {ModelCapability::General})));
  constexpr int kTasks = 200;
  std::vector<std::future<void>> done;
  done.reserve(kTasks);
  for (int i = 0; i < kTasks; ++i) {
    // Even i records a success and odd i a failure, so 200 tasks give 100 failures; every sample
    // is 10 ms, so the average stays 10.
    done.push_back(asio::co_spawn(rt.next_executor(), registry.record_request("m", i % 2 == 0, 10),
                                  asio::use_future));
  }
  for (auto& f : done) f.get();
  const auto e = rt.block_on(registry.get("m"));
  EXPECT_EQ(e->request_count, static_cast<std::uint64_t>(kTasks));
  EXPECT_EQ(e->failure_count, static_cast<std::uint64_t>(kTasks / 2));
  EXPECT_EQ(e->avg_latency_ms, 10U);
  EXPECT_TRUE(e->last_used.has_value());
}

}  // namespace
}  // namespace tessaly::cognitive_mesh
