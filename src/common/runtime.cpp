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

const Workers* Workers::of(asio::execution_context& context) {
  if (!asio::has_service<Workers>(context)) return nullptr;
  return &asio::use_service<Workers>(context);
}

Runtime::Runtime(std::size_t threads) {
  if (threads == 0) threads = std::max(1U, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  std::vector<Executor> all;
  all.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    all.push_back(workers_.back()->io->get_executor());
  }
  for (std::size_t i = 0; i < threads; ++i) {
    asio::make_service<Workers>(*workers_[i]->io, all, i);
  }
  try {
    for (auto& w : workers_) {
      w->thread = std::thread([io = w->io.get()] { serve(*io); });
    }
  } catch (...) {
    // The workers already started must be joined before the error leaves: destroying a running
    // thread would abort the process instead of reporting the failure.
    stop_and_join();
    throw;
  }
}

Runtime::~Runtime() {
  stop_and_join();
  for (auto& w : workers_) w->io->shutdown();
  // A handler dropped above may have posted to a context already shut down; freeing the
  // context drops it too.
  workers_.clear();
}

Runtime::Executor Runtime::next_executor() {
  const std::size_t turn = turn_.fetch_add(1, std::memory_order_relaxed);
  return executor(turn % workers_.size());
}

void Runtime::stop_and_join() {
  for (auto& w : workers_) {
    w->work.reset();
    w->io->stop();
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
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
