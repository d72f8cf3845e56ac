/*
 * Builds the micro-revenue generator. It logs first, then gives the generator a new UUID v4 id,
 * the three strategies below and a UTC creation time. The opportunity and completed-task lists
 * stay empty, and every param_ field keeps its zero default.
 */
#include "economic_engine/micro_revenue_generator.h"

#include "common/log.h"
#include "common/uuid.h"

namespace tessaly::economic_engine {

MicroRevenueGenerator MicroRevenueGenerator::create() {
  TLOG_INFO("tessaly::economic_engine::micro_revenue_generator",
            "Creating Micro Revenue Generator");
  MicroRevenueGenerator g;
  g.id = new_uuid_v4();
  // Each entry fills RevenueStrategy's fields in declaration order (id, name, description, task
  // types, then param_1, param_2, param_3 and enabled), and all three strategies start enabled.
  g.strategies = {
      {"content-creation",
       "Content Creation",
       "Generate revenue through content creation tasks",
       {"writing", "research", "translation"},
       5.0,
       4.0,
       1.2,
       true},
      {"data-processing",
       "Data Processing",
       "Generate revenue through data processing and analysis tasks",
       {"data_entry", "analysis", "categorization"},
       10.0,
       8.0,
       1.0,
       true},
      {"automation-arbitrage",
       "Automation Arbitrage",
       "Generate revenue by automating repetitive tasks",
       {"automation", "scripting", "optimization"},
       20.0,
       16.0,
       1.5,
       true},
  };
  g.created_at = now_utc();
  return g;
}

}  // namespace tessaly::economic_engine
