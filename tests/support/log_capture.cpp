/*
 * Routes the process-wide logger's lines into an in-memory list while the object lives; the
 * destructor removes the sink and installs an info-for-all filter, not whatever filter was there
 * before. Appends happen under the mutex, and the readers work on a copy taken by lines().
 */
#include "support/log_capture.h"

#include <algorithm>

namespace tessaly::testing {

LogCapture::LogCapture(log::Filter filter) {
  log::Logger::instance().install(std::move(filter), false);
  log::Logger::instance().set_sink([this](std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  log::Logger::instance().set_sink({});
  log::Logger::instance().install(log::Filter::info_for_all(), false);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::events() const {
  std::vector<std::string> out;
  for (const auto& l : lines()) {
    const auto space = l.find(' ');
    // Drops the first field and the spaces after it; a line without any space stays whole.
    std::string rest = space == std::string::npos ? l : l.substr(space + 1);
    const auto first = rest.find_first_not_of(' ');
    out.push_back(first == std::string::npos ? rest : rest.substr(first));
  }
  return out;
}

bool LogCapture::contains(std::string_view fragment) const {
  return std::ranges::any_of(
      lines(), [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
}

}  // namespace tessaly::testing
