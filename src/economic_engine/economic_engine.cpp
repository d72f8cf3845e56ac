/*
 * Builds the economic engine: logs one creation line, assigns a fresh v4 UUID, creates each of its
 * five components through its own create function in a fixed order, then stamps the engine's
 * creation time.
 */
#include "economic_engine/economic_engine.h"

#include "common/log.h"
#include "common/uuid.h"

namespace tessaly::economic_engine {

EconomicEngine EconomicEngine::create() {
  TLOG_INFO("tessaly::economic_engine", "Creating Economic Engine");
  EconomicEngine e;
  e.id = new_uuid_v4();
  e.cost_benefit_analyzer = CostBenefitAnalyzer::create();
  e.resource_allocator = ResourceAllocator::create();
  e.roi_tracker = ROITracker::create();
  e.credit_system = CreditSystem::create();
  e.micro_revenue_generator = MicroRevenueGenerator::create();
  e.created_at = now_utc();
  return e;
}

}  // namespace tessaly::economic_engine
