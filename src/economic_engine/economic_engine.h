// The economic engine: fixed credit, ROI, allocation, cost-benefit and micro-revenue tables with
// engine-wide totals. Nothing changes them after construction; the console and the credits
// route only read them.
//
// Thread-safety: none of its own. The start command keeps the engine behind one AsyncMutex;
// the read operations are called by the holder of that mutex and never wait.
#pragma once

#include <string>
#include <string_view>

#include "common/time_text.h"
#include "economic_engine/cost_benefit_analyzer.h"
#include "economic_engine/credit_system.h"
#include "economic_engine/micro_revenue_generator.h"
#include "economic_engine/resource_allocator.h"
#include "economic_engine/roi_tracker.h"

namespace tessaly::economic_engine {

struct EconomicEngine {
  std::string id;
  CostBenefitAnalyzer cost_benefit_analyzer;
  ResourceAllocator resource_allocator;
  ROITracker roi_tracker;
  CreditSystem credit_system;
  MicroRevenueGenerator micro_revenue_generator;
  double total_credits_generated = 0.0;
  double total_credits_spent = 0.0;
  double param_1 = 1.0;
  double param_2 = 0;
  double total_micro_revenue = 0.0;
  Timestamp created_at;

  // Builds the engine and its five parts in order, each logging its creation line first.
  static EconomicEngine create();

  // The credit system's balance of `account`.
  double get_balance(std::string_view account) const { return credit_system.get_balance(account); }
};

}  // namespace tessaly::economic_engine
