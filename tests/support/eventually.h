// Waits for a condition that another thread or process brings about, polling with a short sleep.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace tessaly::testing {

// Polls `predicate` every `interval` until it holds or `timeout` has passed: at most
// timeout / interval + 1 looks, the last one at or after the deadline. True when it held.
template <class Predicate>
bool eventually(Predicate&& predicate, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::milliseconds interval = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto looks = timeout / std::max(interval, std::chrono::milliseconds(1)) + 1;
  for (auto i = looks; i > 0; --i) {
    if (predicate()) return true;
    if (i == 1 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(interval);
  }
  return false;
}

}  // namespace tessaly::testing
