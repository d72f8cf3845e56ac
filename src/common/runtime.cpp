#include "common/runtime.h"

namespace tessaly {

Runtime::Runtime(std::size_t threads) : work_(asio::make_work_guard(io_)) {
  if (threads == 0) threads = std::max(1U, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& w : workers_) w.join();
}

}  // namespace tessaly
