/*
 * Builds a cost-benefit analyzer: logs one creation line, then assigns a fresh v4 UUID and the
 * current UTC time, keeping the declared default settings.
 */
#include "economic_engine/cost_benefit_analyzer.h"

#include "common/log.h"
#include "common/uuid.h"

namespace tessaly::economic_engine {

CostBenefitAnalyzer CostBenefitAnalyzer::create() {
  TLOG_INFO("tessaly::economic_engine::cost_benefit_analyzer", "Creating Cost-Benefit Analyzer");
  CostBenefitAnalyzer a;
  a.id = new_uuid_v4();
  a.created_at = now_utc();
  return a;
}

}  // namespace tessaly::economic_engine
