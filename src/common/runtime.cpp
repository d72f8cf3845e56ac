#include "common/runtime.h"

#include <algorithm>
#include <exception>

#include "common/log.h"

namespace tessaly {
namespace {

constexpr const char* kTarget = "tessaly::runtime";

void log_escaped(const std::exception_ptr& escaped) noexcept {
  try {
    try {
      std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
      TLOG_ERROR(kTarget, "A handler failed on a worker: {}", e.what());
    } catch (...) {
      TLOG_ERROR(kTarget, "A handler failed on a worker: unknown exception");
    }
  } catch (...) {
    // Logging itself failed (out of memory): the worker still has to go on.
  }
}

}  // namespace

Runtime::Runtime(std::size_t threads) : work_(asio::make_work_guard(io_)) {
  if (threads == 0) threads = std::max(1U, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { serve(io_); });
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

// An exception leaves run() with only the throwing handler's step undone; run() may be called
// again at once, without restart(), and picks up the rest of the queue.
void Runtime::serve(asio::io_context& io) noexcept {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      log_escaped(std::current_exception());
    }
  }
}

}  // namespace tessaly
