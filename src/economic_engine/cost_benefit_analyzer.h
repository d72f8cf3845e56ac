// Cost-benefit analyzer of the economic engine: fixed settings and an analysis history that
// nothing fills. Not thread-safe on its own; the engine's mutex guards it.
#pragma once

#include <string>
#include <vector>

#include "common/time_text.h"

namespace tessaly::economic_engine {

struct HistoricalAnalysis {
  std::string action_id;
  std::string summary;
};

struct CostBenefitAnalyzer {
  std::string id;
  std::vector<HistoricalAnalysis> history;
  double param_1 = 0;
  double param_2 = 0.8;
  double param_3 = 2.5;
  Timestamp created_at;

  // Logs its creation line and builds the analyzer with a fresh id.
  static CostBenefitAnalyzer create();
};

}  // namespace tessaly::economic_engine
