/*
 * Logs, then returns a tracker with a new UUID v4 id and creation time; its lists start empty and
 * its params keep their defaults.
 */
#include "economic_engine/roi_tracker.h"

#include "common/log.h"
#include "common/uuid.h"

namespace tessaly::economic_engine {

ROITracker ROITracker::create() {
  TLOG_INFO("tessaly::economic_engine::roi_tracker", "Creating ROI Tracker");
  ROITracker t;
  t.id = new_uuid_v4();
  t.created_at = now_utc();
  return t;
}

}  // namespace tessaly::economic_engine
