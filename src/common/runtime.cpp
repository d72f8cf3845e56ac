#include "common/runtime.h"

#include <algorithm>

namespace tessaly {

Runtime::Runtime(std::size_t threads) : work_(asio::make_work_guard(io_)) {
  if (threads == 0) threads = std::max(1U, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
  } catch (...) {
    // The workers already started must be joined before the error leaves: destroying a running
    // thread would abort the process instead of reporting the failure.
    stop_and_join();
    throw;
  }
}

Runtime::~Runtime() { stop_and_join(); }

void Runtime::stop_and_join() {
  work_.reset();
  io_.stop();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
}

}  // namespace tessaly
