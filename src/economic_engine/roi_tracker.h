// ROI tracker of the economic engine: fixed settings, data points and outcomes that nothing
// records. Guarded by the engine's mutex; the read operation never waits.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "common/time_text.h"

namespace tessaly::economic_engine {

struct ROIDataPoint {
  std::string id;
  std::string name;  // the label the console shows for an allocation row
  std::string category;
  double investment = 0.0;
  double value = 0.0;
  double roi = 0.0;  // a fraction: 0.25 is 25 per cent
  Timestamp recorded_at;
};

struct ActionOutcome {
  std::string action_id;
  std::string outcome;
};

struct ROITracker {
  std::string id;
  std::vector<ROIDataPoint> data_points;
  std::unordered_map<std::string, ActionOutcome> outcomes;
  double param_1 = 0;
  double param_2 = 2.5;
  double param_3 = 10.0;
  double param_4 = -0.5;
  double param_5 = 1.5;
  double param_6 = 0.85;
  Timestamp created_at;

  static ROITracker create();

  // A copy of every data point in list order.
  std::vector<ROIDataPoint> get_data_points() const { return data_points; }
};

}  // namespace tessaly::economic_engine
