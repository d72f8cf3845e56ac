// Captures the logger's lines for the lifetime of the object (without colour, info and up
// unless a filter is given). Not for concurrent use by several tests at once.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace tessaly::testing {

class LogCapture {
 public:
  explicit LogCapture(log::Filter filter = log::Filter::info_for_all());
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines without their newline.
  std::vector<std::string> lines() const;
  // Lines with the time stamp removed: "LEVEL target: message".
  std::vector<std::string> events() const;
  bool contains(std::string_view fragment) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tessaly::testing
